// The source that GoogleTest's precompiled header is made with (see
// cmake/Testing.cmake); it holds nothing of its own.
