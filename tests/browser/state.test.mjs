// The page's state logic (ui/state.js) without a browser or a server:
// what each reply means, what the page says and offers in each state, when
// an action counts as done, and which returning codes it takes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const S = require("../../ui/state.js");

// A whole status report of a linked user with /Public; cases change a few keys.
function status(changes) {
  return Object.assign({
    success: true, r55: false, token: "true", name: "demo", total: "15 GiB", used: "1 GiB",
    used_aggr: "1 GiB", used_trash: "0", paused: false, folder: "/Public", sync: "upload",
    last_exec: true, status: "idle", last_time: 1766000000,
  }, changes);
}

test("replies: JSON, signed out, HTTP failures and what is not ours", () => {
  const cases = [
    [200, "application/json", '{"success":true}', "json"],
    [200, "text/plain", ' {"success":false,"error_code":5611}\n', "json"],
    [200, "text/plain", '{ "success": false, "error_code": 5000 }\n', "signed-out"],
    [401, "text/html", "", "signed-out"],
    [403, "", "", "signed-out"],
    // A sign-in page served in the reply's place.
    [200, "text/html; charset=utf-8", "<!DOCTYPE html><form>", "signed-out"],
    [200, "text/plain", "<html>", "signed-out"],
    [502, "text/html", "<h1>Bad gateway</h1>", "http"],
    [200, "text/plain", "Status: 500", "unreadable"],
    [200, "text/plain", "[1,2]", "unreadable"],
    [200, "text/plain", "null", "unreadable"],
  ];
  for (const [code, type, body, kind] of cases) {
    assert.equal(S.readReply(code, type, body).kind, kind, JSON.stringify([code, type, body]));
  }
  assert.equal(S.readReply(504, "", "").status, 504);
});

test("the token action's script reply is read, never run", () => {
  const cb = "vellora_token";
  assert.deepEqual(S.parseScriptReply(cb + '({"success":true})', cb), { kind: "json", value: { success: true } });
  // Refused parameters come wrapped for no function at all.
  assert.equal(S.parseScriptReply('({ "success": false, "error_code": 5302, "error_msg": "name=null" }\n)', cb)
    .value.error_code, 5302);
  assert.equal(S.parseScriptReply(cb + '({ "success": false, "error_code": 5001 }\n)', cb).value.error_code, 5001);
  // A refused code is said as such, with the way to a new one.
  assert.match(S.errorSentence(5001, "token", null), /did not accept this code\. Use Link account/);
  // The session error is plain JSON, not wrapped.
  assert.equal(S.parseScriptReply('{ "success": false, "error_code": 5000 }\n', cb).kind, "signed-out");
  for (const bad of ["alert(1)", "other_cb({})", cb + "({}", cb + "(x)", ""]) {
    assert.equal(S.parseScriptReply(bad, cb).kind, "unreadable", bad);
  }
});

test("a status reply lacking any key it always carries is unreadable, not 'Not linked'", () => {
  assert.equal(S.checkStatus(status({})).ok, true);
  const linkless = status({ token: "", url: "http://x/o/oauth2/auth?a=b&state=name%3Ddemo" });
  assert.equal(S.checkStatus(linkless).ok, true);
  for (const key of ["success", "r55", "token", "paused", "folder", "sync", "last_exec"]) {
    const reply = status({});
    delete reply[key];
    assert.equal(S.checkStatus(reply).ok, false, "without " + key);
  }
  assert.equal(S.checkStatus({ success: true }).ok, false);
  assert.equal(S.checkStatus(status({ paused: "false" })).ok, false, "a boolean as a string");
  assert.equal(S.checkStatus(status({ success: "true" })).ok, false);
  assert.deepEqual(S.checkStatus({ success: false, error_code: 5401 }), { ok: false, code: 5401 });
});

test("one step at a time: link, then folder, then sync", () => {
  assert.equal(S.stepOf(status({ token: "" })), "link");
  // A folder chosen before linking changes nothing: linking comes first.
  assert.equal(S.stepOf(status({ token: "", folder: "/Public" })), "link");
  assert.equal(S.stepOf(status({ folder: "", status: "error", err_msg: 5611 })), "folder");
  assert.equal(S.stepOf(status({ token: "false" })), "sync");
  assert.equal(S.stepOf(status({})), "sync");
});

test("the state in plain words, with the actions under it", () => {
  const NOW = 1766000000 + 3600;      // an hour after the last pass
  const rows = [
    // changes, headline, kind, primary, wayOut, runNow
    [{}, "Up to date", "idle", "pause", null, true],
    [{ status: "sync", file_sum: 10, file_sync_end: 4 }, "Syncing 4 of 10 files", "syncing", "pause", null, false],
    [{ status: "sync", file_sum: 1, file_sync_end: 0 }, "Syncing 0 of 1 file", "syncing", "pause", null, false],
    // While the count is not known, a pass with nothing to copy, and the
    // last pass's counts read before the new pass has its own log.
    [{ status: "sync", file_sum: -1, file_sync_end: 0 }, "Checking for changes", "syncing", "pause", null, false],
    [{ status: "sync", file_sum: 0, file_sync_end: 0 }, "Checking for changes", "syncing", "pause", null, false],
    [{ status: "sync", file_sum: 10, file_sync_end: 10 }, "Checking for changes", "syncing", "pause", null, false],
    [{ status: "sync", file_sum: -1, file_sync_end: 0, queued: 3 }, "Waiting for its turn (3 ahead)", "waiting", "pause", null, false],
    [{ status: "sync", file_sum: -1, file_sync_end: 0, queued: 0 }, "Waiting for its turn (0 ahead)", "waiting", "pause", null, false],
    [{ paused: true, status: "stop" }, "Paused", "paused", "resume", null, false],
    // An error value the report does not name: no status at all.
    [{ paused: true, status: undefined }, "Paused", "paused", "resume", null, false],
    [{ status: "bogus" }, "The appliance did not say what the sync is doing", "unknown", null, null, false],
    // Not finished: before any pass, while a pass's log is seconds old
    // (the pass may only be starting), and a pass cut short long ago.
    [{ status: "error", err_msg: 5009, last_time: undefined }, "Waiting for the first pass", "waiting", "pause", null, false],
    [{ status: "idle", last_time: undefined }, "Waiting for the first pass", "waiting", "pause", null, false],
    [{ status: "error", err_msg: 5009, last_time: NOW - 3 }, "Checking for changes", "syncing", "pause", null, false],
    [{ status: "error", err_msg: 5009 }, "The last pass stopped before its end", "stopped", "pause", null, true],
  ];
  for (const [changes, headline, kind, primary, wayOut, runNow] of rows) {
    const view = S.describeState(status(changes), NOW);
    const what = JSON.stringify(changes);
    assert.equal(view.headline, headline, what);
    assert.equal(view.kind, kind, what);
    assert.equal(view.primary, primary, what);
    assert.equal(view.wayOut, wayOut, what);
    assert.equal(view.runNow, runNow, what);
    assert.ok(S.KINDS[view.kind], "a kind the page knows: " + view.kind);
    assert.doesNotMatch(view.headline, /Failed/, "only a failure says Failed: " + what);
  }
  assert.deepEqual(S.describeState(status({ status: "sync", file_sum: 10, file_sync_end: 7 }), NOW).progress,
    { done: 7, total: 10 });
  assert.equal(S.describeState(status({ paused: true }), NOW).engineWords, false);
  // Without the appliance's clock a not-finished pass is taken as it reads.
  assert.equal(S.describeState(status({ status: "error", err_msg: 5009 }), null).kind, "stopped");
});

test("every failure the system knows: a plain cause, what to do, and the button that does it", () => {
  const NOW = 1766000000 + 3600;
  const recorded = (line) => ({ paused: true, status: "error", err_msg: 5039, last_error: line, last_exec: false });
  const rows = [
    // changes, failure, headline, primary, wayOut, runNow
    [{ status: "error", err_msg: 5611 }, "folder", "Failed: the folder /Public is missing", "pause", "folder", false],
    [{ paused: true, status: "error", err_msg: 5611 }, "folder", "Failed: the folder /Public is missing", null, "folder", false],
    [{ status: "error", err_msg: 5601, token: "false" }, "account", "Failed: the cloud drive account cannot be reached", "pause", "relink", false],
    [{ paused: true, status: "error", err_msg: 5616, last_exec: false, last_error: 'error: cannot write "./a": No space left on device' },
      "disk-full", "Failed: the disk is full", "resume", null, false],
    // The recorder's own verdict stands over the engine's words.
    [{ paused: true, status: "error", err_msg: 5616, last_exec: false, last_error: "error: cannot copy \"./a\"" },
      "disk-full", "Failed: the disk is full", "resume", null, false],
    [recorded('error: cannot write "./a": No space left on device'), "disk-full", "Failed: the disk is full", "resume", null, false],
    [recorded("error: the cloud drive of demo cannot be reached"), "unreachable", "Failed: the cloud drive cannot be reached", "resume", null, false],
    [recorded("error: the cloud drive cannot be reached"), "unreachable", "Failed: the cloud drive cannot be reached", "resume", null, false],
    [recorded("error: no linked account in ."), "authorization", "Failed: the cloud drive refused the authorization", null, "relink", false],
    [recorded("error: token revoked: invalid_grant"), "authorization", "Failed: the cloud drive refused the authorization", null, "relink", false],
    [recorded("error: upload refused: the storage quota is exceeded"), "quota", "Failed: the cloud drive is full", "resume", null, false],
    [recorded('error: cannot copy "./a"'), "failed", "Failed: the last pass did not succeed", "resume", null, false],
    [{ paused: true, status: "error", err_msg: 5039, last_exec: false }, "failed", "Failed: the last pass did not succeed", "resume", null, false],
    // A pass that ended on an error line without the recorder pausing:
    // Sync now tries again.
    [{ status: "error", err_msg: 5009, last_error: "error: the cloud drive cannot be reached" },
      "unreachable", "Failed: the cloud drive cannot be reached", "pause", null, true],
    [{ status: "error", err_msg: 5009, last_error: "error: something new" },
      "failed", "Failed: the last pass did not succeed", "pause", null, true],
    // A pass stopped: no error line, long ago.
    [{ status: "error", err_msg: 5009 }, "stopped", "The last pass stopped before its end", "pause", null, true],
  ];
  const seen = new Set();
  for (const [changes, failure, headline, primary, wayOut, runNow] of rows) {
    const view = S.describeState(status(changes), NOW);
    const what = JSON.stringify(changes);
    assert.equal(view.failure, failure, what);
    assert.equal(view.headline, headline, what);
    assert.equal(view.primary, primary, what);
    assert.equal(view.wayOut, wayOut, what);
    assert.equal(view.runNow, runNow, what);
    // What to do ends with the button that does it.
    const verb = { resume: /resume\.$/, pause: /sync now\.$/ }[primary];
    if (wayOut === null && failure !== "stopped" && verb) assert.match(view.detail, runNow ? /sync now\.$/ : verb, what);
    if (wayOut === "folder") assert.match(view.detail, /Choose another folder/, what);
    if (wayOut === "relink") assert.match(view.detail, /link the account again/i, what);
    seen.add(failure);
  }
  for (const f of S.FAILURES) assert.ok(seen.has(f.id), "a case for " + f.id);
  // A failure recorded before a pass that then came to its end is no
  // longer so: paused, nothing more.
  for (const code of [5616, 5039]) {
    const view = S.describeState(status({ paused: true, status: "error", err_msg: code, last_exec: true }), NOW);
    assert.equal(view.headline, "Paused", String(code));
  }
});

test("the administrator's account is told it may not sync", () => {
  for (const changes of [{ root_account: true }]) {
    const view = S.describeState(status(changes));
    assert.equal(view.headline, "This account may not sync");
    assert.equal(view.primary, null);
    assert.equal(view.runNow, false);
    for (const action of ["folder", "resume", "run"]) {
      assert.match(S.errorSentence(5006, action, status(changes)), /administrator's \(uid 0\)/);
    }
  }
  assert.doesNotMatch(S.errorSentence(5006, "run", status({})), /administrator/);
  assert.match(S.errorSentence(5006, "run", status({})), /paused, or a pass is already running/);
});

test("the pace of asking: the appliance's own time, not the link's, with a ceiling while a pass runs", () => {
  assert.equal(S.pollDelay(true, "ok", null), 1000);
  assert.equal(S.pollDelay(false, "ok", null), 15000);
  assert.equal(S.pollDelay(true, "ok", 50), 1000);
  assert.equal(S.pollDelay(true, "ok", 300), 3000, "a busy appliance is asked less often");
  assert.equal(S.pollDelay(true, "ok", 2000), 5000, "but a running pass at least every 5 s");
  assert.equal(S.pollDelay(false, "ok", 2000), 20000);
  assert.equal(S.pollDelay(true, "down", null), 5000);
  assert.equal(S.pollDelay(false, "http", null), 15000);
  assert.equal(S.isActive(S.describeState(status({ status: "sync", file_sum: 3, file_sync_end: 1 }), null)), true);
  assert.equal(S.isActive(S.describeState(status({}), null)), false);
  assert.equal(S.isActive(null), false);
});

test("the picker's names as people read them, and the levels above", () => {
  assert.deepEqual(S.sortNames(["My files", "it's mine", "f10", "f2", "Zeta", "alpha", "Éclair"]),
    ["alpha", "Éclair", "f2", "f10", "it's mine", "My files", "Zeta"]);
  assert.deepEqual(S.crumbs("/Public/Photos/2024"), [
    { name: "Shares", path: "/" }, { name: "Public", path: "/Public" },
    { name: "Photos", path: "/Public/Photos" }, { name: "2024", path: "/Public/Photos/2024" },
  ]);
  assert.deepEqual(S.crumbs("/"), [{ name: "Shares", path: "/" }]);
});

test("a change of state is announced, a step of progress is not", () => {
  const syncing = (done) => S.describeState(status({ status: "sync", file_sum: 10, file_sync_end: done }));
  assert.equal(S.announcement(null, syncing(1)), "Syncing");
  assert.equal(S.announcement(syncing(1), syncing(2)), null);
  assert.equal(S.announcement(syncing(9), S.describeState(status({}))), "Up to date");
  assert.equal(S.announcement(S.describeState(status({})), S.describeState(status({}))), null);
  const full = S.describeState(status({ paused: true, status: "error", err_msg: 5616, last_exec: false }));
  const failed = S.describeState(status({ paused: true, status: "error", err_msg: 5039, last_exec: false }));
  assert.equal(S.announcement(full, failed), failed.headline, "one failure after another");
  const checking = S.describeState(status({ status: "sync", file_sum: -1, file_sync_end: 0 }));
  assert.equal(S.announcement(checking, syncing(1)), null, "checking, then counting: one pass");
  assert.equal(S.lastPassText(status({}), "2 minutes ago"), "Last synced 2 minutes ago.");
  assert.equal(S.lastPassText(status({ last_exec: false }), "2 minutes ago"), "Last pass ended 2 minutes ago.");
});

test("an action counts as done once a status shows it", () => {
  const rows = [
    [{ action: "pause" }, { paused: true, status: "stop" }, true],
    [{ action: "pause" }, {}, false],
    [{ action: "resume" }, {}, true],
    [{ action: "resume", sentAtSec: 1766000100 }, { paused: true }, false],
    [{ action: "resume", sentAtSec: 1766000100 }, { paused: true, status: "error", err_msg: 5039, last_time: 1766000101 }, true],
    [{ action: "folder", folder: "/Public", sync: "upload" }, {}, true],
    [{ action: "folder", folder: "/Public", sync: "download" }, {}, false],
    [{ action: "folder", folder: "/Backup", sync: "upload" }, {}, false],
    [{ action: "folder", folder: "/Public", sync: "upload" }, { paused: true }, false],
    [{ action: "run", sentAtSec: 1766000100 }, { status: "sync" }, true],
    [{ action: "run", sentAtSec: 1766000100 }, {}, false],
    [{ action: "run", sentAtSec: 1766000100 }, { last_time: 1766000105 }, true],
    [{ action: "token" }, { token: "true" }, true],
    [{ action: "token" }, { token: "" }, false],
    [{ action: "unlink" }, { token: "" }, true],
  ];
  for (const [pending, changes, settled] of rows) {
    assert.equal(S.settles(pending, status(changes)), settled, JSON.stringify([pending, changes]));
  }
  assert.equal(S.busyLabel("folder"), "Saving…");
  assert.equal(S.busyLabel("pause"), "Pausing…");
});

test("the folder form: changed or not, and what is wrong before asking", () => {
  assert.equal(S.formChanged(status({}), { folder: "/Public", sync: "upload" }), false);
  assert.equal(S.formChanged(status({}), { folder: "/Public", sync: "sync" }), true);
  assert.equal(S.formChanged(status({}), { folder: "/Backup", sync: "upload" }), true);
  assert.match(S.folderProblem(""), /^Choose a folder first/);
  assert.match(S.folderProblem("Public"), /starts with "\/"/);
  assert.match(S.folderProblem("/"), /inside a share/);
  assert.equal(S.folderProblem("/Public/Nope"), null, "whether it is there, the appliance says");
});

test("only a code that carries this browser's own random value is taken, once", () => {
  const nonce = "0123456789abcdef0123456789abcdef";
  const url = "https://p/o/oauth2/auth?scope=a&redirect_uri=http%3A%2F%2Fh%2F&response_type=code" +
    "&client_id=c&access_type=offline&approval_prompt=force&state=name%3Dal%26ice";
  const address = S.withNonce(url, nonce);
  assert.ok(address.startsWith(url), "the address the report built stays as it is");
  // What a provider hands back: the state as it was sent, decoded.
  const sentState = new URLSearchParams(address.split("?")[1]).get("state");
  const back = (state) => "?code=vellora-demo&state=" + encodeURIComponent(state);
  assert.deepEqual(S.arrivedCode(back(sentState), nonce), { kind: "code", code: "vellora-demo" });
  const other = "fedcba9876543210fedcba9876543210";
  for (const [search, stored] of [
    [back("name=al&ice"), nonce],                 // the old, writable state alone
    [back(sentState), other],                     // another request's value
    [back(sentState), null],                      // nothing stored: already used, or another tab
    [back(sentState), ""],
    [back(sentState + "x"), nonce],
    ["?code=vellora-demo", nonce],
  ]) {
    assert.deepEqual(S.arrivedCode(search, stored), { kind: "foreign" }, search + " " + stored);
  }
  assert.deepEqual(S.arrivedCode("?error=access_denied&state=x", nonce), { kind: "denied" });
  assert.equal(S.arrivedCode("", nonce), null);
  // An address without a state of its own gets one.
  const bare = S.withNonce("https://p/auth?x=1", nonce);
  assert.deepEqual(S.arrivedCode(back(new URLSearchParams(bare.split("?")[1]).get("state")), nonce),
    { kind: "code", code: "vellora-demo" });
});

test("recent passes: newest first as sent, a failure with the engine's words below", () => {
  const reply = {
    success: true,
    passes: [
      { ended: "1766000300", outcome: "running", files: 4 },
      { ended: "1766000200", outcome: "failed", files: 2, error: "error: cannot write \"./x\": No space left on device" },
      { ended: "1766000100", outcome: "finished", files: 1 },
      { ended: "1766000000", outcome: "stopped", files: 0 },
      { ended: "4102444800", outcome: "finished", files: 3 },   // past 2038: a string keeps it whole
      { ended: "soon", outcome: "weird" },
      null,
    ],
  };
  const items = S.historyItems(reply, (ms) => "t" + ms / 1000, 10);
  assert.deepEqual(items.map((i) => [i.outcome, i.when, i.words]), [
    ["running", "t1766000300", "Running now (4 files)"],
    ["failed", "t1766000200", "Failed, 2 files"],
    ["finished", "t1766000100", "Finished, 1 file"],
    ["stopped", "t1766000000", "Stopped before its end, 0 files"],
    ["finished", "t4102444800", "Finished, 3 files"],
    ["stopped", "", "Stopped before its end"],
  ]);
  assert.equal(items[1].detail, "error: cannot write \"./x\": No space left on device");
  assert.equal(items[2].detail, "");
  assert.equal(S.historyItems(reply, String, 2).length, 2, "a short list");
  assert.deepEqual(S.historyItems({ success: true }, String, 5), []);
});

test("a refused action says the reason its reply names, and what it said before when it names none", () => {
  // The reply as the endpoint writes it, read the way the page reads it.
  const refused = (reason, msg) => S.readReply(200, "text/plain",
    '{ "success": false, "error_code": 5006' + (msg ? ', "error_msg": "' + msg + '"' : "") +
    (reason ? ', "reason": "' + reason + '"' : "") + " }\n").value;
  const rows = [
    // action, reason, sentence
    ["run", "busy", /^Another change to your sync is in progress\. Try again in a moment\.$/],
    ["folder", "busy", /^Another change to your sync is in progress/],
    ["run", "paused", /^A pass cannot start now: sync is paused\.$/],
    ["run", "running", /^A pass cannot start now: a pass is already running\.$/],
    ["resume", "admin", /administrator's \(uid 0\)/],
    ["folder", "schedule", /could not change the sync schedule/],
    ["pause", "settings", /could not keep your settings/],
    ["resume", "start", /could not start the sync engine/],
  ];
  const told = new Set();
  for (const [action, reason, sentence] of rows) {
    assert.match(S.refusal(refused(reason), action, status({})).sentence, sentence, action + " " + reason);
    told.add(reason);
  }
  for (const reason of Object.keys(S.CODES[5006].reasons)) assert.ok(told.has(reason), "a case for " + reason);
  // An error_msg before it changes nothing; the reason outweighs what the
  // status report suggests.
  assert.match(S.refusal(refused("busy", "locked"), "run", status({})).sentence, /in progress/);
  assert.match(S.refusal(refused("busy"), "run", status({ root_account: true })).sentence, /in progress/);
  // No reason, or one this page does not know: the action's sentence as before.
  for (const reason of [null, "bogus", "toString"]) {
    assert.equal(S.refusal(refused(reason), "run", status({})).sentence,
      "A pass cannot start now: sync is paused, or a pass is already running.", String(reason));
    assert.match(S.refusal(refused(reason), "folder", status({})).sentence, /Reload the page/);
    assert.match(S.refusal(refused(reason), "run", status({ root_account: true })).sentence, /uid 0/);
  }
});

test("a refusal goes to the field it is about, else to the notice", () => {
  const rows = [
    // code, action, where
    [5029, "folder", "mode"],
    [5611, "folder", "folder"],
    [5611, "folders", "folder"],
    [5611, "run", null],
    [5006, "run", null],
    [5006, "token", "code"],
    [5001, "token", "code"],
    [5000, "token", null],
    [5999, "token", "code"],
    [5999, "pause", null],
  ];
  for (const [code, action, at] of rows) {
    assert.equal(S.refusal({ error_code: code }, action, status({})).at, at, code + " " + action);
  }
  assert.equal(S.refusal({ error_code: 5999 }, "pause", null).sentence, "The appliance refused the request (error 5999).");
  assert.equal(S.refusal({ error_code: "constructor" }, "pause", null).sentence,
    "The appliance refused the request (error constructor).", "a code is looked up in the table alone");
  assert.match(S.refusal({ error_code: 5611 }, "browse", null).sentence, /cannot be opened/);
  assert.match(S.refusal({ error_code: 5302 }, "history", null).sentence, /keeps no list of passes/);
});

test("every action asks the endpoint to name its reason", () => {
  const values = { token: "c", name: "demo", callback: "cb", folder: "/Public", sync: "upload" };
  for (const action of Object.keys(S.ACTIONS)) {
    assert.equal(S.actionRequest(action, values).explain, "1", action);
  }
  assert.deepEqual(S.actionRequest("pause"), { act: "paused", paused: "true", explain: "1" });
  assert.deepEqual(S.actionRequest("resume"), { act: "paused", paused: "false", explain: "1" });
  assert.deepEqual(S.actionRequest("token", values),
    { act: "token", token: "c", name: "demo", callback: "cb", explain: "1" });
});

test("the connection: what the page says while the appliance cannot be asked", () => {
  assert.equal(S.blockedReason("ok"), null);
  assert.equal(S.blockedReason("signed-out"), "Sign in again first.");
  for (const kind of ["asking", "down", "http", "unreadable"]) assert.match(S.blockedReason(kind), /cannot be asked/);
  assert.equal(S.connectionTitle("http", 502), "The appliance could not answer (HTTP 502)");
  assert.equal(S.connectionSentence({ kind: "http", status: 502 }), "The appliance could not answer (HTTP 502).");
  assert.match(S.connectionSentence({ kind: "down" }), /does not answer\. Check the connection/);
  assert.match(S.reachText("down", "20:49"), /^What the page shows is as of 20:49\. The page keeps trying/);
  assert.match(S.reachText("down", null), /^The page keeps trying/);
  assert.equal(S.reachText("asking", null), "");
  // A status answer: the report only when it is whole.
  assert.deepEqual(S.readStatus({ kind: "json", value: status({}) }), { conn: "ok", httpStatus: 0, report: status({}) });
  assert.deepEqual(S.readStatus({ kind: "json", value: { success: false, error_code: 5401 } }),
    { conn: "unreadable", httpStatus: 5401, report: null });
  assert.deepEqual(S.readStatus({ kind: "http", status: 504 }), { conn: "http", httpStatus: 504, report: null });
  assert.ok(!S.connection(S.readStatus({ kind: "down" }).conn).reachable);
});

test("each kind of state is drawn one way, whichever state has it", () => {
  for (const state of S.STATES) {
    assert.deepEqual({ active: state.active === true, tone: state.tone || "" }, S.KINDS[state.kind], state.kind);
  }
});
