// The app page in Debian's Chromium against the demo (tools/demo): link an
// account through the stand-in consent page, pick /Public with the folder
// picker and sync it up while the progress bar moves, pause, resume, a pass
// that fails and shows the engine's words, unlink; refused folder choices;
// and values from replies shown as text. A screenshot of every state goes to
// <build>/browser-shots; any console error fails the test.
//
// Environment: VELLORA_BUILD_DIR (default <repo>/build) holds the demo build
// (demo/), the screenshots and the demo's log; CHROMIUM (default
// /usr/bin/chromium).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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
const GRIVE_DELAY = "0.4";      // seconds per file: long enough to watch
const BUILD_TIMEOUT_MS = 15 * 60 * 1000;
const STEP_TIMEOUT_MS = 90 * 1000;

const SENTENCE_5029 =
  'The folder is not empty: only "upload" may start from a folder that already holds files.';

let demo = null;           // the tools/demo process
let demoExit = null;       // resolves with its exit code
let info = null;           // url, user, password, root
let context = null;
let userDataDir = null;
let page = null;
const consoleErrors = [];
let broken = false;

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

async function waitForState(state, timeout = 30000) {
  await page.waitForSelector(`#state-badge[data-state="${state}"]`, { timeout });
}

const textOf = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);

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
      await body();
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
    viewport: { width: 860, height: 900 },
  });
  page = context.pages()[0] || (await context.newPage());
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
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

step("a new user sees the account not linked", async () => {
  await page.goto(info.url);
  await page.waitForSelector('#account-state[data-linked="no"]');
  assert.equal(await page.textContent("#account-state"), "Not linked");
  assert.equal(await page.isVisible("#link-button"), true);
  assert.equal(await page.textContent("#folder-state"), "No folder chosen yet.");
  await shot("01-not-linked");
});

step("a code the engine refuses leaves the account not linked", async () => {
  // Every character reaches the endpoint as typed; the engine says no.
  await page.fill("#code-input", 'not "a" $code` \\ 100% & more+');
  await page.click("#code-submit");
  await page.waitForSelector("#notice:not([hidden])");
  assert.match(await page.textContent("#notice"), /^The code was not accepted/);
  assert.equal(await page.getAttribute("#account-state", "data-linked"), "no");
  await shot("02-code-refused");
});

step("the account is linked through the consent page", async () => {
  await page.click("#link-button");
  await page.waitForURL(/\/o\/oauth2\/auth\?/);
  await page.waitForSelector("#consent:not([hidden])");
  assert.equal(await page.textContent("#client"), "vellora-demo");
  await shot("03-consent");
  await page.click("#allow");

  // Back on the app page with the code in the field, waiting for the user.
  await page.waitForFunction(() => document.getElementById("code-input").value !== "");
  assert.equal(new URL(page.url()).search, "", "the code leaves the address bar");
  assert.equal(await page.inputValue("#code-input"), "vellora-demo");
  await shot("04-code-returned");
  await page.click("#code-submit");

  await page.waitForSelector('#account-state[data-linked="yes"]', { timeout: 20000 });
  assert.equal(await page.textContent("#account-state"), "Linked to demo");
  assert.equal(await page.textContent("#notice"), "The account is linked.");
  assert.equal(await page.isVisible("#quota"), true);
  assert.match(await page.textContent("#quota-text"), / of 15 GiB used/);
  assert.equal(await page.isVisible("#link-button"), false);
  await shot("05-linked");
});

step("the folder picker walks the shares by keyboard and mouse and fills the field", async () => {
  assert.equal(await page.inputValue("#folder-input"), "");
  await page.click("#browse-button");
  assert.equal(await page.getAttribute("#browse-button", "aria-expanded"), "true");
  await waitForPickerAt("Shares");
  assert.deepEqual(await pickerNames(), ["Backup", "Public"]);
  assert.equal(await page.getAttribute('#picker-list button[data-name="Public"]', "aria-label"),
    "Open share Public");
  assert.equal(await page.isDisabled("#picker-choose"), true, "a list of shares is no folder");
  // The focus lands on the first entry; the arrow keys move, Enter goes in.
  assert.equal(await focusedEntry(), "Backup");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedEntry(), "Public");
  await page.keyboard.press("Enter");
  await waitForPickerAt("/Public");
  // Folders only: the sample files beside them are left out.
  assert.deepEqual(await pickerNames(), ["Docs", "Notes", "Photos", "Recipes"]);
  assert.equal(await textOf("picker-note"), "4 folders in /Public");
  assert.equal(await focusedEntry(), "Docs");
  await shot("06-picker");

  await page.click('#picker-list button[data-name="Photos"]');
  await waitForPickerAt("/Public/Photos");
  assert.deepEqual(await pickerNames(), []);
  assert.equal(await textOf("picker-note"), "No folders in /Public/Photos.");
  assert.equal(await focusedId(), "picker-title", "the focus stays in the picker");
  // Up goes back, to the entry it came from.
  await page.click("#picker-up");
  await waitForPickerAt("/Public");
  assert.equal(await focusedEntry(), "Photos");
  await page.keyboard.press("Backspace");
  await waitForPickerAt("Shares");
  assert.equal(await focusedEntry(), "Public");
  await page.keyboard.press("Enter");
  await waitForPickerAt("/Public");
  await page.click("#picker-choose");
  assert.equal(await page.isVisible("#picker"), false);
  assert.equal(await page.getAttribute("#browse-button", "aria-expanded"), "false");
  assert.equal(await page.inputValue("#folder-input"), "/Public");
  assert.equal(await focusedId(), "folder-input");

  // Escape closes it, leaving the field alone and the focus on Browse.
  await page.click("#browse-button");
  await waitForPickerAt("Shares");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#picker"), false);
  assert.equal(await focusedId(), "browse-button");
  // A poll does not take back what the picker put there.
  await sleep(1500);
  assert.equal(await page.inputValue("#folder-input"), "/Public");
});

step("choosing /Public with upload syncs it while the progress bar moves", async () => {
  assert.equal(await page.inputValue("#folder-input"), "/Public");
  await page.check('input[name="sync"][value="upload"]');
  await page.click("#folder-save");

  // Watch the bar until the state is idle again. No pass has ended before
  // this first one: the page never speaks of a previous one.
  const seen = [];
  const firstPassLines = new Set();
  let syncShot = false;
  let lastShotAt = -1;
  const deadline = Date.now() + 60000;
  for (;;) {
    const sample = await page.evaluate(() => ({
      state: document.getElementById("state-badge").dataset.state,
      now: Number(document.getElementById("progress-bar").getAttribute("aria-valuenow")),
      max: Number(document.getElementById("progress-bar").getAttribute("aria-valuemax")),
      width: document.getElementById("progress-fill").style.width,
      lastSync: document.getElementById("last-sync").textContent,
      nextPass: document.getElementById("next-pass").textContent,
      stateText: document.getElementById("state-text").textContent,
    }));
    assert.doesNotMatch(sample.lastSync + sample.stateText, /did not finish|stopped before/,
      "nothing is said of a pass before the first");
    if (sample.state === "sync") {
      firstPassLines.add(sample.lastSync);
      assert.match(sample.nextPass, NEXT_PASS);
      seen.push(sample);
      // The latest part-way state is kept: the bar well on its way.
      if (sample.max > 0 && sample.now > lastShotAt && sample.now < sample.max) {
        syncShot = true;
        lastShotAt = sample.now;
        await shot("06-syncing");
      }
    }
    if (sample.state === "idle" && seen.length > 0) break;
    assert.ok(Date.now() < deadline, "the run ends: " + JSON.stringify(seen));
    await sleep(100);
  }
  const counted = seen.filter((s) => s.max === SAMPLE_FILES);
  const values = [...new Set(counted.map((s) => s.now))];
  assert.ok(values.length >= 2, "the bar moved: " + JSON.stringify(seen));
  for (let i = 1; i < values.length; i++) assert.ok(values[i] > values[i - 1], "forward only");
  assert.ok(syncShot, "a screenshot of the bar part-way");
  assert.deepEqual([...firstPassLines], ["First pass in progress."]);

  await waitForState("idle");
  assert.equal(await page.textContent("#state-text"), "Everything is up to date.");
  // The reply that first sees the run ended may still judge the run before.
  await page.waitForFunction(
    () => document.getElementById("last-sync").textContent === "Last synced less than a minute ago.");
  assert.match(await textOf("next-pass"), NEXT_PASS);
  assert.equal(await page.isVisible("#last-error"), false);
  assert.equal(await page.textContent("#folder-state"), "Folder /Public, direction upload");
  assert.equal(await page.isVisible("#progress"), false);
  const uploaded = fs.readdirSync(path.join(info.root, "cloud", "demo"), { recursive: true })
    .filter((name) => fs.statSync(path.join(info.root, "cloud", "demo", name)).isFile());
  assert.equal(uploaded.length, SAMPLE_FILES);
  await shot("07-idle");
});

step("refused folder choices show their sentence and change nothing", async () => {
  const before = await status();
  const schedule = crontab();
  const runs = endpointRuns();
  await page.fill("#folder-input", "/Public");
  await page.check('input[name="sync"][value="download"]');
  await page.click("#folder-save");
  await page.waitForSelector("#notice:not([hidden])");
  assert.equal(await page.textContent("#notice"), SENTENCE_5029);
  await sleep(1500);
  const now = await status();
  for (const key of ["folder", "sync", "paused", "token"]) assert.equal(now[key], before[key], key);
  assert.equal(crontab(), schedule, "the schedule is unchanged");
  assert.equal(endpointRuns(), runs, "no run was started");
  await shot("08-refused-not-empty");

  await page.fill("#folder-input", "/Nowhere/photos");
  await page.check('input[name="sync"][value="upload"]');
  await page.click("#folder-save");
  await page.waitForFunction((expected) => document.getElementById("notice").textContent === expected,
    "The sync folder is missing: choose an existing folder of a share.");
  assert.equal((await status()).folder, before.folder);
  assert.equal(crontab(), schedule, "the schedule is unchanged");
  // The field keeps what was typed until the user puts the folder back.
  assert.equal(await page.inputValue("#folder-input"), "/Nowhere/photos");
  await page.fill("#folder-input", "/Public");
});

step("pause stops the sync", async () => {
  assert.equal(await page.textContent("#pause-button"), "Pause");
  await page.click("#pause-button");
  await waitForState("stop");
  assert.equal(await page.textContent("#state-text"), "Sync is paused.");
  assert.equal(await page.textContent("#pause-button"), "Resume");
  assert.deepEqual(demoEntries(), [], "no schedule entry while paused");
  await shot("09-paused");
});

step("a slow appliance is asked for its status less often", async () => {
  // Every status answer takes a second here. After an action the page asks
  // every second for a while; with such answers it waits ten times as long.
  const DELAY_MS = 1000;
  const asked = [];
  const onRequest = (request) => {
    if (request.url().includes("act=status")) asked.push(Date.now());
  };
  const slow = async (route) => {
    await sleep(DELAY_MS);
    await route.continue();
  };
  await page.route(/act=status/, slow);
  page.on("request", onRequest);
  try {
    await page.fill("#folder-input", "/Nowhere/photos");
    await page.click("#folder-save");
    await page.waitForFunction((expected) => document.getElementById("notice").textContent === expected,
      "The sync folder is missing: choose an existing folder of a share.");
    const clicked = Date.now();
    await sleep(9000);
    const after = asked.filter((t) => t >= clicked - 1500);
    // The answer to the action, and at most one poll already under way.
    assert.ok(after.length <= 2, "status requests in 9 s: " + after.length);
  } finally {
    page.off("request", onRequest);
    await page.unroute(/act=status/, slow);
  }
  await page.fill("#folder-input", "/Public");
});

step("resume starts it again", async () => {
  const runs = endpointRuns();
  await page.click("#pause-button");
  await page.waitForFunction(() => document.getElementById("pause-button").textContent === "Pause");
  await waitForState("idle");
  assert.equal(demoEntries().length, 1, "the schedule entry is back");
  assert.match(demoEntries()[0], /^\*\/5 \* \* \* \* demo .*grivewrap\.sh' 'demo' '.*\/volume1\/Public' -U # app@vellora$/);
  await waitUntil("one run started", () => endpointRuns() === runs + 1);
  await shot("10-resumed");
});

step("a pass that fails shows the engine's own words under the state", async () => {
  // The demo's cloud drive folder turns into a file: the engine cannot
  // reach it, the pass fails and the recorder pauses the sync.
  const cloud = path.join(info.root, "cloud", info.user);
  fs.renameSync(cloud, cloud + ".kept");
  fs.writeFileSync(cloud, "in the way\n");
  await page.click("#pause-button");
  await waitForState("stop");
  await page.click("#pause-button");
  // Between the pass's end and the recorder's verdict the report may say
  // "did not finish" for a moment; the page settles on the recorded failure.
  await page.waitForFunction((expected) =>
    document.getElementById("state-text").textContent === expected,
  "Sync is paused because the last run failed. Resume to try again.", { timeout: 30000 });
  assert.equal(await page.getAttribute("#state-badge", "data-state"), "error");
  // While the wrapper still holds its run open the report may judge the
  // pass before; the failed pass's message follows within a poll or two.
  await page.waitForSelector("#last-error:not([hidden])", { timeout: 20000 });
  assert.equal(await textOf("last-error-text"),
    "error: the cloud drive of " + info.user + " cannot be reached");
  assert.equal(await textOf("last-sync"), "Last pass stopped before finishing, less than a minute ago.");
  assert.equal(await textOf("next-pass"), "No pass is scheduled while sync is paused.");
  await shot("10a-failed-pass");

  fs.rmSync(cloud);
  fs.renameSync(cloud + ".kept", cloud);
  await page.click("#pause-button");
  await waitForState("idle");
  await page.waitForFunction(
    () => document.getElementById("last-sync").textContent === "Last synced less than a minute ago.");
  assert.equal(await page.isVisible("#last-error"), false);
});

step("unlink asks first, then the account is not linked again", async () => {
  await page.click("#unlink-button");
  await page.waitForSelector("#unlink-dialog[open]");
  await shot("11-unlink-confirm");
  await page.click("#unlink-cancel");
  await page.waitForSelector("#unlink-dialog", { state: "hidden" });
  await sleep(500);
  assert.equal(await page.getAttribute("#account-state", "data-linked"), "yes", "kept when cancelled");

  await page.click("#unlink-button");
  await page.click("#unlink-confirm");
  await page.waitForSelector('#account-state[data-linked="no"]', { timeout: 20000 });
  assert.equal(await page.textContent("#account-state"), "Not linked");
  assert.equal(await page.isVisible("#link-button"), true);
  assert.equal(await page.isVisible("#quota"), false);
  assert.deepEqual(demoEntries(), [], "no schedule entry after unlink");
  assert.ok(fs.existsSync(path.join(info.root, "volume1/Public/Welcome.txt")), "the files stay");
  await shot("12-unlinked");
});

step("a folder name holding markup shows as text", async () => {
  // /Backup/<script>window.__xss=1</script> is two nested folders.
  const folder = "/Backup/<script>window.__xss=1</script>";
  fs.mkdirSync(path.join(info.root, "volume1", folder), { recursive: true });
  await page.fill("#folder-input", folder);
  await page.check('input[name="sync"][value="download"]');
  await page.click("#folder-save");
  await page.waitForFunction(
    (expected) => document.getElementById("folder-state").textContent === expected,
    "Folder " + folder + ", direction download");
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("main script").count(), 0);
  await shot("13-markup-as-text");

  // The picker shows such a name as text too ("/" split it in two).
  const many = path.join(info.root, "volume1/Backup/many");
  for (let i = 0; i <= 1000; i++) {
    fs.mkdirSync(path.join(many, "f" + String(i).padStart(4, "0")), { recursive: true });
  }
  await page.click("#browse-button");
  await waitForPickerAt("Shares");
  await page.click('#picker-list button[data-name="Backup"]');
  await waitForPickerAt("/Backup");
  assert.deepEqual(await pickerNames(), ["<script>window.__xss=1<", "many"]);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("main script").count(), 0);

  // A folder too full to show whole says so, and keeps the first names.
  await page.click('#picker-list button[data-name="many"]');
  await waitForPickerAt("/Backup/many");
  const names = await pickerNames();
  assert.equal(names.length, 1000);
  assert.equal(names[0], "f0000");
  assert.equal(names[999], "f0999");
  assert.equal(await textOf("picker-note"),
    "The first 1000 folders in /Backup/many are shown: type the rest of the path in the field.");
  await page.keyboard.press("End");
  assert.equal(await focusedEntry(), "f0999");
  await page.keyboard.press("Escape");
});
