# The platform libraries are the appliance's own: what the app's programs
# and libvellora take from them is the platform's published operations and
# the request agent's class, nothing of the app's own code (paths, the line
# builder, user names), which the app carries itself. Every undefined symbol
# without a version comes from one of our libraries: libvellora (its seven
# operations, and for vellora-service alone the entries of lib/batch.h that
# let a start or stop over every user change the schedule and walk /proc
# once) or the platform's (the list below). One of neither is an app helper
# that some library exported by mistake, and fails.
#   cmake "-DFILES=<program>;...;<libvellora.so>" -P platform_imports.cmake
cmake_minimum_required(VERSION 3.20)
find_program(NM nm REQUIRED)

set(platform
  Json_Dict_Init Json_Dict_Add_Bool Json_Dict_Add_Int Json_Dict_Add_Str Json_To_String Json_Free
  Get_Conf_File_String_Value Get_Conf_File_Boolean_Value Get_Conf_File_Integer_Value
  Set_Conf_File_String_Value Set_Conf_File_Boolean_Value Set_Conf_File_Integer_Value
  Create_Sect_Node Set_Sect_Boolean_Value Set_Sect_String_Value Write_Conf_File Read_Conf_File
  Get_Pair_String_Value Set_Pair_String_Value Set_Pair_Integer_Value Update_Conf_File
  Release_Sect_List
  Is_Folder Is_Regular_File Check_Folder Check_File Get_Phy_Path Remove_File Get_File_Size
  Get_Share_Avail_Size Execute_Command)
set(library
  Create_User_Config_Folder Is_Folder_Empty Is_Grive_Idle Add_Grive_To_Crontabe
  Del_Grive_From_Crontabe Start_Grive Stop_Grive)
set(service_batch Schedule_Entry Stop_Engines_Of Fork_Pass)

set(failures "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -D -C --undefined-only ${file}
                  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D ${file} failed")
  endif()
  get_filename_component(name ${file} NAME)
  string(REPLACE "\n" ";" undefined "${undefined}")
  foreach(line IN LISTS undefined)
    # Weak references (__gmon_start__ and the like) are no imports.
    if(NOT line MATCHES "^ *U +(.+)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    # Versioned: the C and C++ run-time libraries.
    if(symbol MATCHES "@")
      continue()
    endif()
    # The request agent's class: its members, vtable and type information.
    if(symbol MATCHES "(^|[ :])O_(APP_)?CGI_AGENT::" OR symbol MATCHES " for O_(APP_)?CGI_AGENT$")
      continue()
    endif()
    string(REGEX REPLACE "\\(.*$" "" bare "${symbol}")
    if(bare IN_LIST platform)
      continue()
    endif()
    if(bare IN_LIST library AND NOT name MATCHES "^libvellora")
      continue()
    endif()
    if(bare IN_LIST service_batch AND name STREQUAL "vellora-service")
      continue()
    endif()
    string(APPEND failures "\n  ${name} imports ${symbol}")
  endforeach()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "imports that are neither the platform's operations nor libvellora's:${failures}")
endif()
message(STATUS "platform imports checked: ${FILES}")
