// The app page in Debian's Chromium against the demo (tools/demo), as a new
// user would meet it, by keyboard at 375 px: link an account through the
// stand-in consent page (a code refused first), a folder that is not there,
// /Public chosen with the picker and its first pass watched up to "Up to
// date"; then Sync now, the recent passes, pause and resume, a pass that
// fails, every failure the system knows, a folder that vanished, the
// appliance down (also during an action, and back), a hung appliance, a
// lost session, a slow appliance and a slow link (Chromium's throttling),
// the picker's order, levels and filter, a code this browser did not ask
// for, and unlink seen from a second tab. axe-core (WCAG 2.1 A and AA)
// checks every state it visits at 375 px and 1920 px, light and dark, and
// fails on any violation or any "needs review" item in the page's own
// markup. A screenshot of every state goes to <build>/browser-shots; any
// console error that the step did not cause on purpose fails the test.
//
// Environment: VELLORA_BUILD_DIR (default <repo>/build) holds the demo build
// (demo/), the screenshots and the demo's log; CHROMIUM (default
// /usr/bin/chromium).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = path.resolve(process.env.VELLORA_BUILD_DIR || path.join(REPO, "build"));
const SHOTS = path.join(BUILD, "browser-shots");
const DEMO_LOG = path.join(BUILD, "browser-demo.log");
const INFO = path.join(BUILD, "browser-demo.json");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

const SAMPLE_FILES = 10;        // what tools/demo puts into /Public
const GRIVE_DELAY = "1";        // seconds per file: long enough to watch on a busy machine
const BUILD_TIMEOUT_MS = 15 * 60 * 1000;
const STEP_TIMEOUT_MS = 90 * 1000;

const AXE_SOURCE = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), "node_modules/axe-core/axe.min.js"), "utf8");
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
const NARROW = { width: 375, height: 812 };
const WIDE = { width: 1920, height: 1080 };

let demo = null;           // the tools/demo process
let demoExit = null;       // resolves with its exit code
let info = null;           // url, user, password, root
let context = null;
let userDataDir = null;
let page = null;
const consoleErrors = [];
let broken = false;
// Requests that fail on purpose (the appliance "down") log console errors.
let expectFailedLoads = false;

// ---- Helpers -------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function shot(name) {
  if (page === null) return;
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

function readIfThere(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

const crontab = () => readIfThere(path.join(info.root, "etc/crontab"));
const countLines = (text, pattern) => text.split("\n").filter((line) => pattern.test(line)).length;
// Wrapper runs that the endpoint started: every run goes through su, and
// the scheduler's own (at every fifth minute) are in its log.
const endpointRuns = () =>
  countLines(readIfThere(path.join(info.root, "su.log")), /./) -
  countLines(readIfThere(path.join(info.root, "var/log/scheduler.log")), / start for /);
const demoEntries = () =>
  crontab().split("\n").filter((line) => line.split(/\s+/)[5] === info.user);

// The status report as the page's own origin gets it.
function status() {
  return page.evaluate(async () => {
    const reply = await fetch("cgi/vellora-cgi?act=status", { cache: "no-store" });
    return reply.json();
  });
}

async function waitUntil(what, check, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (!check()) {
    assert.ok(Date.now() < deadline, "timed out waiting: " + what);
    await sleep(100);
  }
}

async function waitForKind(kind, timeout = 30000) {
  await page.waitForSelector(`#state[data-kind="${kind}"]`, { timeout });
}

const headline = () => textOf("state-headline");

async function waitForHeadline(expected, timeout = 30000) {
  await page.waitForFunction((e) => {
    const t = document.getElementById("state-headline").textContent;
    return e.startsWith("/") ? new RegExp(e.slice(1, -1)).test(t) : t === e;
  }, expected instanceof RegExp ? String(expected) : expected, { timeout });
}

// axe-core on the page as it stands, at both widths and in both schemes;
// a screenshot of each goes with it. Any violation fails the step.
async function visit(name) {
  const found = [];
  for (const [size, scheme, suffix] of [[NARROW, "light", ""], [WIDE, "light", "-1920"], [NARROW, "dark", "-dark"]]) {
    await page.setViewportSize(size);
    await page.emulateMedia({ colorScheme: scheme });
    const has = await page.evaluate(() => typeof window.axe === "object");
    // Evaluated by the test's own channel: the page's CSP rightly refuses
    // an inline script.
    if (!has) await page.evaluate(AXE_SOURCE + "\n;undefined");
    const result = await page.evaluate(async (tags) => {
      const r = await window.axe.run(document, { runOnly: { type: "tag", values: tags } });
      const list = (items, what) => items.map((v) => what + v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
      return list(r.violations, "").concat(list(r.incomplete, "needs review "));
    }, AXE_TAGS);
    for (const v of result) found.push(name + suffix + " " + v);
    await shot(name + suffix);
  }
  await page.setViewportSize(NARROW);
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(found, [], "axe violations");
}

// Reaches a control with Tab alone, as a keyboard user would.
async function tabTo(selector, most = 60) {
  for (let i = 0; i < most; i++) {
    if (await page.evaluate((s) => document.activeElement !== null && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail("Tab never reached " + selector);
}

// Requests the page sends, by action and method.
function recorder() {
  const seen = [];
  const onRequest = (request) => {
    if (!request.url().includes("vellora-cgi")) return;
    const fields = new URLSearchParams(request.method() === "POST"
      ? request.postData() || "" : new URL(request.url()).search);
    seen.push(request.method() + " " + fields.get("act"));
  };
  page.on("request", onRequest);
  return { seen, stop: () => page.off("request", onRequest) };
}

// Whether the endpoint in this build knows an action. A changing action
// asked by GET is refused without being done, so asking changes nothing.
async function knows(act) {
  const reply = await page.evaluate(async (a) => {
    const r = await fetch("cgi/vellora-cgi?act=" + a, { cache: "no-store" });
    return r.text();
  }, act);
  return !/unknown act/.test(reply);
}

const textOf = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
// The primary buttons of step 1 that can be seen.
const primaries = () => page.evaluate(() => Array.from(document.querySelectorAll("#link-step button.primary"))
  .filter((b) => b.checkVisibility()).map((b) => b.id));

// Serves the status report with some keys changed (undefined removes one):
// a state that the demo cannot reach on its own is drawn from a real reply.
// The real one is asked by curl, which speaks the demo's digest sign-in
// (Playwright's own fetch does not).
function statusWith(changes) {
  return async (route) => {
    if (!route.request().url().includes("act=status")) return route.continue();
    const body = await new Promise((resolve, reject) => {
      execFile("curl", ["-sf", "--digest", "-u", info.user + ":" + info.password, route.request().url()],
        (err, stdout) => (err ? reject(err) : resolve(stdout)));
    });
    const reply = Object.assign(JSON.parse(body), changes);
    for (const [key, value] of Object.entries(changes)) if (value === undefined) delete reply[key];
    await route.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: JSON.stringify(reply) });
  };
}

// Status requests the page sends from now on, by time.
function statusTimes(on = page) {
  const times = [];
  const onRequest = (request) => {
    if (request.url().includes("act=status")) times.push(Date.now());
  };
  on.on("request", onRequest);
  return { times, stop: () => on.off("request", onRequest) };
}

// The picker's entries as shown, and the entry that has the focus.
const pickerNames = () => page.evaluate(() =>
  Array.from(document.querySelectorAll("#picker-list button")).map((b) => b.textContent));
const focusedEntry = () => page.evaluate(() => document.activeElement.dataset.name ?? null);
const focusedId = () => page.evaluate(() => document.activeElement.id);

async function waitForPickerAt(title) {
  await page.waitForFunction((t) => document.getElementById("picker-title").textContent === t &&
    document.getElementById("picker-note").textContent !== "Loading…", title);
}

const NEXT_PASS = /^Next scheduled pass at \d{1,2}:\d[05]( [AP]M)? \(in (less than a minute|\d minutes?)\)\.$/;

// Processes that still carry the sandbox root.
function processesOf(root) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    const env = readIfThere(`/proc/${entry}/environ`).split("\0");
    const cmd = readIfThere(`/proc/${entry}/cmdline`).split("\0").join(" ");
    if (env.includes("VELLORA_ROOT=" + root) || cmd.includes(root + "/")) found.push(entry);
  }
  return found;
}

// A step runs only when every step before it passed; a failing step leaves
// a screenshot of the page as it was.
function step(name, body) {
  test(name, { timeout: STEP_TIMEOUT_MS }, async (t) => {
    if (broken) {
      t.skip("an earlier step failed");
      return;
    }
    try {
      await body(t);
      assert.deepEqual(consoleErrors, [], "console errors");
    } catch (err) {
      broken = true;
      await shot("failed-" + name.replace(/[^a-z0-9]+/gi, "-")).catch(() => {});
      throw err;
    }
  });
}

// ---- The demo and the browser ---------------------------------------------

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const old of fs.readdirSync(SHOTS)) fs.rmSync(path.join(SHOTS, old));
  fs.rmSync(INFO, { force: true });

  const port = await freePort();
  const log = fs.openSync(DEMO_LOG, "w");
  demo = spawn("bash", [
    path.join(REPO, "tools/demo"),
    "--port", String(port),
    "--build-dir", path.join(BUILD, "demo"),
    "--grive-delay", GRIVE_DELAY,
    "--info", INFO,
  ], { stdio: ["ignore", log, log] });
  demoExit = new Promise((resolve) => demo.on("exit", (code, signal) => resolve(signal ?? code)));
  fs.closeSync(log);

  // The first run builds the demo configuration: that takes a while.
  const deadline = Date.now() + BUILD_TIMEOUT_MS;
  while (!fs.existsSync(INFO)) {
    if (demo.exitCode !== null || demo.signalCode !== null) {
      throw new Error("tools/demo ended early; see " + DEMO_LOG + "\n" + readIfThere(DEMO_LOG));
    }
    if (Date.now() > deadline) throw new Error("tools/demo did not start; see " + DEMO_LOG);
    await sleep(250);
  }
  info = JSON.parse(fs.readFileSync(INFO, "utf8"));

  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vellora-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    httpCredentials: {
      username: info.user,
      password: info.password,
      origin: new URL(info.url).origin,
    },
    viewport: NARROW,
  });
  page = context.pages()[0] || (await context.newPage());
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    if (expectFailedLoads && /Failed to load resource/.test(message.text())) return;
    consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
}, { timeout: BUILD_TIMEOUT_MS + 60000 });

after(async () => {
  if (context !== null) await context.close().catch(() => {});
  if (userDataDir !== null) fs.rmSync(userDataDir, { recursive: true, force: true });
  if (demo === null) return;
  if (demo.exitCode === null && demo.signalCode === null) demo.kill("SIGTERM");
  const code = await Promise.race([demoExit, sleep(60000).then(() => "timeout")]);
  if (code === "timeout") demo.kill("SIGKILL");
  assert.equal(code, 0, "tools/demo stops cleanly; see " + DEMO_LOG);
  if (info !== null) {
    assert.deepEqual(processesOf(info.root), [], "nothing of the demo is left running");
    assert.equal(fs.existsSync(info.root), false, "the sandbox root is removed");
  }
}, { timeout: 90000 });


// ---- The steps, in order ---------------------------------------------------

// Every headline and notice the page shows, gathered in the page itself so
// that none is missed between two looks.
async function watchWords(on = page) {
  await on.evaluate(() => {
    window.__words = [];
    const note = () => {
      for (const id of ["state-headline", "notice", "folder-error", "mode-error", "code-error"]) {
        const node = document.getElementById(id);
        if (node && !node.hidden && node.textContent !== "") window.__words.push(id + ": " + node.textContent);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const wordsSeen = (on = page) => on.evaluate(() => window.__words.slice());

step("a new user is asked to link the account first, and nothing else", async () => {
  await page.goto(info.url);
  await page.waitForSelector("#link-step:not([hidden])");
  assert.equal(await textOf("link-title"), "Step 1 of 3: link your cloud drive account");
  assert.equal(await page.isVisible("#code-form"), false, "no code field before the consent page");
  for (const id of ["#folder-step", "#sync", "#account", "#reach"]) assert.equal(await page.isVisible(id), false, id);
  await visit("01-link");
});

step("linking by keyboard: the consent page hands back a code that this browser asked for", async () => {
  await tabTo("#link-button");
  await page.keyboard.press("Enter");
  await page.waitForURL(/\/o\/oauth2\/auth\?/);
  await page.waitForSelector("#consent:not([hidden])");
  const state = new URL(page.url()).searchParams.get("state");
  assert.match(state, /^name=demo&nonce=[0-9a-f]{32}$/, "the page's own random value rides in the state");
  await shot("02-consent");
  await page.focus("#allow");
  await page.keyboard.press("Enter");

  // Back on the app page: the code in the field, the focus on its button.
  await page.waitForFunction(() => document.activeElement.id === "code-submit");
  assert.equal(new URL(page.url()).search, "", "the code leaves the address bar");
  assert.equal(await page.inputValue("#code-input"), "vellora-demo");
  await watchWords();
  assert.deepEqual(await primaries(), ["code-submit"], "the next step is the primary button");
  await visit("03-code-returned");

  // The provider refuses the code: said at the field, which takes the
  // focus, and "Link account" is the next step again.
  const refuse = (route) => route.request().method() === "POST" && /act=token/.test(route.request().postData() || "")
    ? route.fulfill({ status: 200, contentType: "text/javascript", body: 'vellora_token({ "success": false, "error_code": 5001 }\n)' })
    : route.continue();
  await page.route(/vellora-cgi/, refuse);
  try {
    await page.keyboard.press("Enter");
    await page.waitForSelector("#code-error:not([hidden])");
  } finally {
    await page.unroute(/vellora-cgi/, refuse);
  }
  assert.equal(await textOf("code-error"), "The provider did not accept this code. Use Link account to get a new one.");
  assert.equal(await focusedId(), "code-input", "the field in error has the focus");
  assert.equal(await page.getAttribute("#code-input", "aria-invalid"), "true");
  assert.deepEqual(await primaries(), ["link-button"]);
  await visit("03b-code-refused");
  await page.focus("#code-submit");
  await page.keyboard.press("Enter");

  await page.waitForSelector("#folder-step:not([hidden])", { timeout: 20000 });
  assert.equal(await focusedId(), "folder-title", "the focus goes to the next step");
  assert.equal(await textOf("account-state"), "Linked to demo");
  await visit("04-choose-folder");
});

step("an empty or missing folder is told at the field, and nothing is saved", async () => {
  const schedule = crontab();
  const runs = endpointRuns();
  const sent = recorder();
  try {
    await tabTo("#folder-save");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#folder-error:not([hidden])");
    assert.match(await textOf("folder-error"), /^Choose a folder first/);
    assert.equal(await focusedId(), "folder-input", "the field in error takes the focus");
    assert.match(await page.getAttribute("#folder-input", "aria-describedby"), /folder-error/);

    await page.fill("#folder-input", "/Public/Nope");
    await page.focus("#folder-save");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /no such folder/.test(document.getElementById("folder-error").textContent));
    assert.equal(await page.getAttribute("#folder-input", "aria-invalid"), "true");
    assert.equal(await focusedId(), "folder-input");
    await visit("05-missing-folder");
    assert.deepEqual(sent.seen.filter((r) => r.startsWith("POST")), [], "no change was sent");
    assert.ok(sent.seen.includes("GET folders"), "the folder was asked for first");
  } finally {
    sent.stop();
  }
  assert.equal((await status()).folder, "");
  assert.equal(crontab(), schedule, "the schedule is unchanged");
  assert.equal(endpointRuns(), runs, "no run was started");
  // The field says nothing of a typed path once it changes.
  await page.fill("#folder-input", "");
  assert.equal(await page.isVisible("#folder-error"), false);

  // A direction the folder does not allow: said at the direction, whose
  // chosen button takes the focus and reads the error.
  await page.fill("#folder-input", "/Public");
  await page.check('input[name="sync"][value="sync"]');
  await page.focus("#folder-save");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#mode-error:not([hidden])");
  assert.match(await textOf("mode-error"), /only "upload" may start from it/);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.name, document.activeElement.value,
    document.activeElement.getAttribute("aria-describedby")]), ["sync", "sync", "mode-error"]);
  assert.equal((await status()).folder, "", "nothing saved");
  await page.check('input[name="sync"][value="upload"]');
  assert.equal(await page.isVisible("#mode-error"), false);
  await page.fill("#folder-input", "");
});

step("the picker by keyboard, then Start syncing reaches Up to date without an error", async () => {
  await tabTo("#browse-button");
  await page.keyboard.press("Enter");
  await waitForPickerAt("Shares");
  assert.deepEqual(await pickerNames(), ["Backup", "Public"]);
  assert.equal(await focusedEntry(), "Backup");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await waitForPickerAt("/Public");
  assert.deepEqual(await pickerNames(), ["Docs", "Notes", "Photos", "Recipes"]);
  await visit("06-picker");
  await page.keyboard.press("Backspace");
  await waitForPickerAt("Shares");
  assert.equal(await focusedEntry(), "Public", "up goes back to the entry it came from");
  await page.keyboard.press("Enter");
  await waitForPickerAt("/Public");
  await tabTo("#picker-choose");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue("#folder-input"), "/Public");
  assert.equal(await focusedId(), "folder-input");
  await tabTo("#folder-save");
  await page.keyboard.press("Enter");

  // Watch until Up to date; the bar moves forward only.
  const samples = [];
  let syncShot = false;
  const deadline = Date.now() + 60000;
  for (;;) {
    const sample = await page.evaluate(() => ({
      kind: document.getElementById("state").dataset.kind,
      headline: document.getElementById("state-headline").textContent,
      now: Number(document.getElementById("progress-bar").getAttribute("aria-valuenow")),
      max: Number(document.getElementById("progress-bar").getAttribute("aria-valuemax")),
      save: document.getElementById("folder-save").textContent,
    }));
    samples.push(sample);
    // The look (axe, three screenshots) keeps the page busy for a while:
    // it comes once the bar has been seen moving.
    const moved = new Set(samples.filter((s) => s.kind === "syncing" && s.max === SAMPLE_FILES).map((s) => s.now));
    if (sample.kind === "syncing" && moved.size >= 2 && sample.now < SAMPLE_FILES && !syncShot) {
      syncShot = true;
      await visit("07-syncing");
    }
    if (sample.kind === "idle") break;
    assert.ok(Date.now() < deadline, "the pass ends: " + JSON.stringify(samples.slice(-5)));
    await sleep(100);
  }
  assert.equal(await headline(), "Up to date");
  assert.equal(await focusedId(), "state-headline", "the focus follows to the state");
  // Only what is so on the way: never a failure, never "0 of 0", never the
  // last pass's count read as this one's.
  const headlines = [...new Set((await wordsSeen()).filter((w) => w.startsWith("state-headline: "))
    .map((w) => w.slice("state-headline: ".length)))];
  for (const h of headlines) {
    assert.match(h, /^(Waiting for the first pass|Waiting for its turn \(\d+ ahead\)|Checking for changes|Syncing [0-9] of 10 files|Up to date)$/,
      "first pass: " + JSON.stringify(headlines));
  }
  const counted = samples.filter((s) => s.kind === "syncing" && s.max === SAMPLE_FILES).map((s) => s.now);
  assert.ok(new Set(counted).size >= 2, "the bar moved: " + JSON.stringify(counted));
  for (let i = 1; i < counted.length; i++) assert.ok(counted[i] >= counted[i - 1], "forward only");
  assert.ok(samples.some((s) => /^Syncing \d+ of 10 files$/.test(s.headline)));
  // Nothing the user did not cause: no failure, no notice, no field error
  // after the folder was chosen.
  const words = await wordsSeen();
  const after = words.slice(words.findIndex((w) => w.startsWith("state-headline")));
  assert.deepEqual(after.filter((w) => !w.startsWith("state-headline") || /Failed|not|cannot/.test(w)), [],
    "no error on the way: " + JSON.stringify([...new Set(words)]));
  await page.waitForFunction(
    () => document.getElementById("last-sync").textContent === "Last synced less than a minute ago.");
  assert.match(await textOf("next-pass"), NEXT_PASS);
  assert.equal(await textOf("folder-state"), "Folder /Public, direction upload");
  // The account's answer is kept a minute: right after the pass it may not
  // count it yet, and says so.
  assert.match(await textOf("quota-text"), /used \(as of before the last pass; counted again within a minute\)$/);
  assert.equal(await page.isVisible("#progress"), false);
  const uploaded = fs.readdirSync(path.join(info.root, "cloud", "demo"), { recursive: true })
    .filter((name) => fs.statSync(path.join(info.root, "cloud", "demo", name)).isFile());
  assert.equal(uploaded.length, SAMPLE_FILES);
  assert.ok(syncShot, "a look at the bar part-way");
  await visit("08-up-to-date");
});

step("an unchanged save sends nothing; a changed one is offered", async () => {
  const sent = recorder();
  try {
    await page.click("#settings summary");
    assert.equal(await page.textContent("#folder-save"), "Save changes");
    assert.equal(await page.getAttribute("#folder-save", "aria-disabled"), "true");
    await page.focus("#folder-save");
    await page.keyboard.press("Enter");
    await sleep(1500);
    assert.equal(await focusedId(), "folder-save");
    assert.deepEqual(sent.seen.filter((r) => r !== "GET status"), [], "nothing sent for an unchanged save");
    await page.check('input[name="sync"][value="sync"]');
    assert.equal(await page.getAttribute("#folder-save", "aria-disabled"), null, "offered once changed");
    await visit("09-settings");
    await page.check('input[name="sync"][value="upload"]');
    assert.equal(await page.getAttribute("#folder-save", "aria-disabled"), "true", "back as it was");
  } finally {
    sent.stop();
    await page.click("#settings summary");
  }
});

step("Sync now by keyboard starts one pass, the focus kept", async (t) => {
  if (!(await knows("run"))) return t.skip("this build's endpoint has no run action");
  const runs = endpointRuns();
  await tabTo("#run-button");
  await page.keyboard.press("Enter");
  assert.equal(await focusedId(), "run-button");
  await waitUntil("one run started", () => endpointRuns() === runs + 1);
  await waitForKind("idle", 30000);
  assert.equal(await focusedId(), "run-button", "the focus stays through the pass");
});

step("a refused action says the reason its reply names, and the general sentence without one", async () => {
  // The refusal is served here, so this holds whatever the endpoint's build.
  for (const [reply, words] of [
    ['{ "success": false, "error_code": 5006, "reason": "running" }\n', "A pass cannot start now: a pass is already running."],
    ['{ "success": false, "error_code": 5006 }\n', "A pass cannot start now: sync is paused, or a pass is already running."],
  ]) {
    const sent = [];
    const refuse = (route) => {
      if (route.request().method() !== "POST") return route.continue();
      sent.push(new URLSearchParams(route.request().postData() || ""));
      return route.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: reply });
    };
    // The pass that Sync now started may not be seen through yet.
    await page.waitForSelector('#run-button:not([aria-disabled="true"])', { timeout: 60000 });
    await page.route(/vellora-cgi/, refuse);
    try {
      await tabTo("#run-button");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#notice:not([hidden])");
    } finally {
      await page.unroute(/vellora-cgi/, refuse);
    }
    assert.equal(await textOf("notice"), words);
    assert.deepEqual(sent.map((f) => [f.get("act"), f.get("explain")]), [["run", "1"]]);
  }
  await page.reload();
  await waitForKind("idle");
});

step("recent passes are asked when opened, newest first", async (t) => {
  if (!(await knows("history"))) return t.skip("this build's endpoint has no history action");
  const sent = recorder();
  await sleep(2500);
  assert.ok(!sent.seen.includes("GET history"), "not asked on every poll");
  await tabTo("#history summary");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#history-list li");
  sent.stop();
  assert.equal(sent.seen.filter((r) => r === "GET history").length, 1);
  // A scheduled pass may be under way: the newest ended one is the Sync now.
  const ended = '#history-list li:not([data-outcome="running"])';
  const first = await page.textContent(ended + " .history-head strong");
  assert.match(first, /^Finished, \d+ files?$/);
  assert.match(await page.textContent(ended + " .history-head"), / · /, "when it ended");
  await tabTo("#log-button");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#log-text:not([hidden])");
  assert.match(await textOf("log-text"), /Finished!/);
  assert.equal(await focusedId(), "log-button");
  await visit("10-recent-passes");
  await page.focus("#history summary");
  await page.keyboard.press("Enter");
});

step("pause and resume by keyboard: 'Pausing…' until the status shows it, the focus kept", async () => {
  const slow = async (route) => {
    if (route.request().url().includes("act=status")) await sleep(700);
    await route.continue();
  };
  await page.route(/vellora-cgi/, slow);
  const sent = recorder();
  try {
    await tabTo("#pause-button");
    assert.equal(await page.textContent("#pause-button"), "Pause");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("pause-button").textContent === "Pausing…");
    assert.equal(await page.getAttribute("#pause-button", "aria-busy"), "true");
    // A second press while busy sends nothing more.
    await page.keyboard.press("Enter");
    await waitForHeadline("Paused");
    assert.equal(await page.textContent("#pause-button"), "Resume");
    assert.equal(await focusedId(), "pause-button");
    assert.equal(sent.seen.filter((r) => r === "POST paused").length, 1);
    await page.waitForFunction(() => document.getElementById("announce").textContent === "Paused");
    assert.deepEqual(demoEntries(), [], "no schedule entry while paused");
    assert.equal(await textOf("next-pass"), "No pass is scheduled while sync is paused.");
  } finally {
    sent.stop();
    await page.unroute(/vellora-cgi/, slow);
  }
  await visit("11-paused");

  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("pause-button").textContent === "Pause");
  assert.equal(await focusedId(), "pause-button");
  assert.equal(demoEntries().length, 1, "the schedule entry is back");
  await waitForKind("idle");
});

step("a pass that fails says so in plain words, with the engine's message and the way out", async () => {
  const cloud = path.join(info.root, "cloud", info.user);
  fs.renameSync(cloud, cloud + ".kept");
  fs.writeFileSync(cloud, "in the way\n");
  try {
    // A pass under way may already fail on its own before the pause.
    await page.focus("#pause-button");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("pause-button").textContent === "Resume");
    await page.keyboard.press("Enter");
    await waitForHeadline("Failed: the cloud drive cannot be reached");
    await page.waitForSelector("#engine-words:not([hidden])", { timeout: 20000 });
    assert.equal(await textOf("engine-words-text"), "error: the cloud drive of " + info.user + " cannot be reached");
    assert.match(await textOf("state-detail"), /internet connection, then resume\.$/);
    assert.doesNotMatch(await textOf("last-sync"), /before finishing/, "the line under it does not contradict it");
    assert.equal(await page.textContent("#pause-button"), "Resume", "the way out stands under the state");
    assert.equal(await focusedId(), "pause-button");
    // The recent passes: the failure first in plain words, the engine's
    // message below it.
    if (await knows("history")) {
      await page.click("#history summary");
      await page.waitForSelector('#history-list li[data-outcome="failed"]');
      assert.match(await page.textContent("#history-list li:first-child strong"), /^Failed/);
      assert.equal(await page.textContent("#history-list li:first-child .history-detail"),
        "error: the cloud drive of " + info.user + " cannot be reached");
    }
    await visit("12-failed");
    if (await page.evaluate(() => document.getElementById("history").open)) await page.click("#history summary");
    await page.focus("#pause-button");
  } finally {
    fs.rmSync(cloud);
    fs.renameSync(cloud + ".kept", cloud);
  }
  await page.keyboard.press("Enter");
  await waitForKind("idle");
});

step("a folder that vanished offers another, at the field", async () => {
  const share = path.join(info.root, "volume1", "Public");
  fs.renameSync(share, share + ".away");
  try {
    await waitForHeadline("Failed: the folder /Public is missing", 30000);
    assert.equal(await textOf("way-out"), "Choose another folder");
    await visit("13-folder-missing");
    await tabTo("#way-out");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.getElementById("settings").open), true);
    assert.equal(await focusedId(), "folder-input");
  } finally {
    fs.renameSync(share + ".away", share);
  }
  await waitForKind("idle", 30000);
  await page.click("#settings summary");
});

step("every failure the system knows: the cause in plain words, what to do, the button that does it", async () => {
  const now = Math.floor(Date.now() / 1000);
  const failure = { paused: true, status: "error", last_time: now - 600, last_exec: false };
  const rows = [
    ["disk-full", Object.assign({}, failure, { err_msg: 5616, last_error: 'error: cannot write "./Photos/a.jpg": No space left on device' }),
      "Failed: the disk is full", /Free some space on it, then resume\.$/, "pause-button", "Resume"],
    ["quota", Object.assign({}, failure, { err_msg: 5039, last_error: "error: upload refused: the storage quota is exceeded" }),
      "Failed: the cloud drive is full", /its trash counts too\), then resume\.$/, "pause-button", "Resume"],
    ["authorization", Object.assign({}, failure, { err_msg: 5039, last_error: "error: no linked account in ." }),
      "Failed: the cloud drive refused the authorization", /Link the account again\.$/, "way-out", "Link again"],
    ["account", { token: "false", status: "error", err_msg: 5601, name: undefined, total: undefined, used: undefined,
      used_aggr: undefined, used_trash: undefined, last_error: undefined },
    "Failed: the cloud drive account cannot be reached", /link the account again\.$/, "way-out", "Link again"],
    ["stopped", { status: "error", err_msg: 5009, last_time: now - 600, last_exec: false, last_error: undefined },
      "The last pass stopped before its end", /or sync now\.$/, "run-button", "Sync now"],
  ];
  for (const [what, changes, words, todo, button, label] of rows) {
    const fake = statusWith(changes);
    await page.route(/vellora-cgi/, fake);
    try {
      await page.reload();
      await waitForHeadline(words);
      assert.match(await textOf("state-detail"), todo, what);
      assert.equal(await page.isVisible("#" + button), true, what);
      assert.equal(await textOf(button), label, what);
      assert.equal(await page.getAttribute("#" + button, "aria-disabled"), null, what + ": offered");
      const engine = "last_error" in changes && changes.last_error !== undefined;
      assert.equal(await page.isVisible("#engine-words"), engine, what + ": the engine's line below");
      if (engine) assert.equal(await textOf("engine-words-text"), changes.last_error);
      assert.doesNotMatch(await textOf("last-sync"), /before finishing/);
      if (what === "authorization") {
        // Linking again starts from an unlinked account, and the dialog says so.
        await tabTo("#way-out");
        await page.keyboard.press("Enter");
        await page.waitForSelector("#unlink-dialog[open]");
        assert.equal(await page.isVisible("#unlink-extra"), true);
        await page.keyboard.press("Escape");
        assert.equal(await focusedId(), "way-out");
      }
      if (what !== "disk-full" && what !== "account") await visit("20-failure-" + what);
    } finally {
      await page.unroute(/vellora-cgi/, fake);
    }
  }
  await page.reload();
  await waitForKind("idle", 30000);
});

step("an action sent as the appliance goes away: the notice goes when it answers again", async () => {
  expectFailedLoads = true;
  const down = (route) => route.abort("connectionrefused");
  await page.route(/vellora-cgi/, down);
  try {
    // The page does not know yet: Sync now is offered and pressed.
    await tabTo("#run-button");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#notice:not([hidden])");
    assert.match(await textOf("notice"), /does not answer/);
    await page.waitForSelector("#reach:not([hidden])");
  } finally {
    await page.unroute(/vellora-cgi/, down);
  }
  await page.waitForSelector("#reach", { state: "hidden", timeout: 20000 });
  assert.equal(await page.isVisible("#notice"), false, "no notice outlives the outage");
  assert.equal(await headline(), "Up to date");
  expectFailedLoads = false;
});

step("a hung appliance: after a few seconds the page says it is slow to answer", async () => {
  let release = null;
  const hang = async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    await new Promise((resolve) => { release = resolve; });
    await route.continue();
  };
  await page.route(/vellora-cgi/, hang);
  try {
    await page.focus("#pause-button");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("pause-button").textContent === "Pausing…");
    assert.equal(await page.isVisible("#slow-note"), false, "not at once");
    await page.waitForSelector("#slow-note:not([hidden])", { timeout: 8000 });
    assert.equal(await textOf("slow-note"), "The appliance is slow to answer. The page waits for it.");
    await visit("21-slow-to-answer");
    release();
    await waitForHeadline("Paused");
    assert.equal(await page.isVisible("#slow-note"), false, "gone once it answered");
  } finally {
    if (release !== null) release();
    await page.unroute(/vellora-cgi/, hang);
  }
  await page.focus("#pause-button");
  await page.keyboard.press("Enter");
  await waitForKind("idle");
});

step("the appliance down: the state reads 'as of', actions wait with the reason, nothing is queued", async () => {
  expectFailedLoads = true;
  const down = (route) => route.abort("connectionrefused");
  await page.route(/vellora-cgi/, down);
  const sent = recorder();
  try {
    await page.waitForSelector("#reach:not([hidden])", { timeout: 30000 });
    assert.equal(await textOf("reach-title"), "The appliance does not answer");
    assert.match(await textOf("as-of"), /^As of \d{1,2}:\d{2}/);
    // A scheduled pass may have been under way when it went.
    assert.match(await headline(), /^(Up to date|Checking for changes|Syncing \d+ of \d+ files?)$/,
      "the last known state stays, marked as old");
    assert.equal(await page.getAttribute("#pause-button", "aria-disabled"), "true");
    assert.match(await textOf("action-reason"), /cannot be asked right now/);
    await page.focus("#pause-button");
    await page.keyboard.press("Enter");
    assert.equal(await focusedId(), "pause-button");
    await visit("14-appliance-down");
    assert.deepEqual(sent.seen.filter((r) => r.startsWith("POST")), [], "nothing sent or queued");
  } finally {
    sent.stop();
    await page.unroute(/vellora-cgi/, down);
  }
  await page.waitForSelector("#reach", { state: "hidden", timeout: 20000 });
  assert.equal(await page.isVisible("#as-of"), false);
  assert.equal(await page.getAttribute("#pause-button", "aria-disabled"), null);
  assert.equal(await (await status()).paused, false, "the press while down was not sent later");
  expectFailedLoads = false;
});

step("a page loaded while the appliance is down offers no form", async () => {
  expectFailedLoads = true;
  const down = (route) => route.abort("connectionrefused");
  await page.route(/vellora-cgi/, down);
  try {
    await page.reload();
    await page.waitForFunction(() => document.getElementById("reach-title").textContent === "The appliance does not answer");
    for (const id of ["#link-step", "#folder-step", "#sync", "#account"]) assert.equal(await page.isVisible(id), false, id);
    await visit("15-down-at-load");
  } finally {
    await page.unroute(/vellora-cgi/, down);
  }
  await waitForKind("idle", 30000);
  expectFailedLoads = false;
});

step("a lost session, a sign-in page or an unreadable reply: honest, and Sign in again", async () => {
  expectFailedLoads = true;
  const answers = [
    ["401", { status: 401, contentType: "text/html", body: "<h1>401</h1>" }],
    ["session", { status: 200, contentType: "text/plain", body: '{ "success": false, "error_code": 5000 }\n' }],
    ["sign-in page", { status: 200, contentType: "text/html", body: "<!DOCTYPE html><title>Sign in</title><form></form>" }],
  ];
  for (const [what, answer] of answers) {
    const lost = (route) => route.request().url().includes("act=status") ? route.fulfill(answer) : route.continue();
    await page.route(/vellora-cgi/, lost);
    try {
      await page.reload();
      await page.waitForFunction(() => document.getElementById("reach-title").textContent ===
        "You are signed out of the appliance", null, { timeout: 20000 });
      assert.equal(await page.isVisible("#signin-button"), true, what);
      if (what === "401") await visit("16-signed-out");
    } finally {
      await page.unroute(/vellora-cgi/, lost);
    }
  }
  await tabTo("#signin-button");
  await Promise.all([page.waitForEvent("load"), page.keyboard.press("Enter")]);
  await waitForKind("idle", 30000);

  const odd = (route) => route.request().url().includes("act=status")
    ? route.fulfill({ status: 200, contentType: "text/plain", body: '{"success":true}' }) : route.continue();
  await page.route(/vellora-cgi/, odd);
  try {
    await page.reload();
    await page.waitForFunction(() => document.getElementById("reach-title").textContent ===
      "The appliance's answer could not be read");
    assert.equal(await page.isVisible("#link-step"), false, "no 'Not linked' from an empty reply");
    await visit("17-unreadable");
  } finally {
    await page.unroute(/vellora-cgi/, odd);
  }
  await page.waitForSelector("#reach", { state: "hidden", timeout: 20000 });
  await waitForKind("idle", 30000);
  expectFailedLoads = false;
});

step("a busy appliance is asked less often: by its own time to answer, not the link's", async () => {
  // The appliance says each report took it two seconds: the page then asks
  // at most every 5 s right after an action, and every 20 s at rest.
  const busy = statusWith({ answer_ms: 2000 });
  await page.route(/vellora-cgi/, busy);
  const asked = statusTimes();
  try {
    await page.focus("#pause-button");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("pause-button").textContent === "Resume");
    const from = Date.now();
    await sleep(6000);
    const during = asked.times.filter((t) => t >= from);
    // Every second, as for a quick appliance, would be six.
    assert.ok(during.length <= 2, "status requests in 6 s: " + during.length);
  } finally {
    asked.stop();
    await page.unroute(/vellora-cgi/, busy);
  }
  await page.keyboard.press("Enter");
  await waitForKind("idle");
});

step("on a slow link the progress still moves: requests follow each other, not ten times their trip", async () => {
  // Every file of /Public newer than its copy: the next pass uploads all ten.
  const share = path.join(info.root, "volume1/Public");
  const later = Date.now() / 1000 + 5;
  for (const name of fs.readdirSync(share, { recursive: true })) {
    const file = path.join(share, name);
    if (fs.statSync(file).isFile()) fs.utimesSync(file, later, later);
  }
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions",
    { offline: false, latency: 1500, downloadThroughput: -1, uploadThroughput: -1 });
  const asked = statusTimes();
  const seen = [];
  try {
    await page.focus("#run-button");
    await page.keyboard.press("Enter");
    await waitForHeadline(/^Syncing \d+ of \d+ files$/, 40000);
    const from = Date.now();
    while (Date.now() - from < 10000) {
      seen.push(await page.getAttribute("#progress-bar", "aria-valuenow"));
      await sleep(250);
    }
    const during = asked.times.filter((t) => t >= from);
    assert.ok(during.length >= 4, "status requests in 10 s at 1.5 s latency: " + during.length);
    assert.ok(new Set(seen).size >= 2, "the bar moved: " + JSON.stringify([...new Set(seen)]));
  } finally {
    asked.stop();
    await cdp.send("Network.emulateNetworkConditions",
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
  }
  await waitForKind("idle", 40000);
});

step("names in replies show as text; a long folder list says it is cut", async () => {
  const folder = "/Backup/<script>window.__xss=1</script>";
  fs.mkdirSync(path.join(info.root, "volume1", folder), { recursive: true });
  for (const name of ["My files", "it's mine"]) fs.mkdirSync(path.join(info.root, "volume1/Backup", name));
  const many = path.join(info.root, "volume1/Backup/many");
  for (let i = 0; i <= 1000; i++) fs.mkdirSync(path.join(many, "f" + String(i).padStart(4, "0")), { recursive: true });
  await page.click("#settings summary");
  await page.click("#browse-button");
  await waitForPickerAt("Shares");
  await page.click('#picker-list button[data-name="Backup"]');
  await waitForPickerAt("/Backup");
  // As people read: letter case aside.
  assert.deepEqual(await pickerNames(), ["<script>window.__xss=1<", "it's mine", "many", "My files"]);
  await page.click('#picker-list button[data-name="many"]');
  await waitForPickerAt("/Backup/many");
  assert.equal((await pickerNames()).length, 1000);
  assert.equal(await textOf("picker-note"),
    "The first 1000 folders in /Backup/many are shown: type the rest of the path in the field.");
  await page.keyboard.press("End");
  assert.equal(await focusedEntry(), "f0999");
  // Hundreds of folders: a filter, and the levels above one press away.
  assert.equal(await page.isVisible("#picker-filter"), true);
  await page.fill("#picker-filter", "f099");
  assert.equal(await textOf("picker-note"), "10 folders in /Backup/many match \"f099\"");
  assert.equal(await page.locator("#picker-list li:not([hidden])").count(), 10);
  await visit("22-picker-filter");
  await page.click('#picker-crumbs button[data-path="/Backup"]');
  await waitForPickerAt("/Backup");
  assert.equal(await focusedEntry(), "many", "back at the entry it came from");
  // A letter goes to the next entry that begins with it.
  await page.keyboard.press("m");
  assert.equal(await focusedEntry(), "My files");
  await page.keyboard.press("Escape");
  assert.equal(await focusedId(), "browse-button");
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("main script").count(), 0);
  await page.click("#settings summary");
});

step("unlink asks in a named dialog; afterwards linking comes first again, in the other tab too", async () => {
  const other = await context.newPage();
  await other.goto(info.url);
  await other.waitForSelector('#state[data-kind="idle"]');
  await watchWords(other);
  await page.bringToFront();
  await tabTo("#unlink-button");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#unlink-dialog[open]");
  await visit("18-unlink-confirm");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#unlink-dialog", { state: "hidden" });
  assert.equal(await focusedId(), "unlink-button");
  await sleep(500);
  assert.equal(await page.isVisible("#sync"), true, "kept when cancelled");

  await page.keyboard.press("Enter");
  await page.waitForSelector("#unlink-dialog[open]");
  await page.focus("#unlink-confirm");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#link-step:not([hidden])", { timeout: 20000 });
  assert.equal(await focusedId(), "link-title");
  assert.deepEqual(demoEntries(), [], "no schedule entry after unlink");
  assert.ok(fs.existsSync(path.join(info.root, "volume1/Public/Welcome.txt")), "the files stay");

  // The other tab still shows the account; Sync now there is refused, and
  // the page asks for the status before it explains: the account is gone,
  // so it shows step 1, with no word about a folder.
  await other.bringToFront();
  await other.focus("#run-button");
  const pressed = Date.now();
  await other.keyboard.press("Enter");
  await other.waitForSelector("#link-step:not([hidden])", { timeout: 10000 });
  assert.ok(Date.now() - pressed < 5000, "step 1 at once, not after the next poll");
  assert.equal(await other.isVisible("#notice"), false);
  const words = await wordsSeen(other);
  assert.deepEqual(words.filter((w) => /missing|closed|Failed/.test(w)), [], JSON.stringify(words));
  await other.close();
  await page.bringToFront();
});

step("a code that this browser did not ask for is not taken", async () => {
  // An attacker's page sends the browser here with its own code and the
  // old, writable state.
  await page.goto(info.url + "?code=vellora-mallory&state=name%3Ddemo");
  await page.waitForSelector("#notice:not([hidden])");
  assert.match(await textOf("notice"), /did not ask for, so it was not used/);
  assert.equal(await page.inputValue("#code-input"), "");
  assert.equal((await status()).token, "", "still not linked");
  await visit("19-foreign-code");
  // An empty code is not sent.
  const sent = recorder();
  await page.evaluate(() => sessionStorage.setItem("vellora.consent-opened", "1"));
  await page.reload();
  await page.waitForSelector("#code-form:not([hidden])");
  await page.focus("#code-submit");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#code-error:not([hidden])");
  sent.stop();
  assert.ok(!sent.seen.includes("POST token"), "an empty code is not sent");
});
