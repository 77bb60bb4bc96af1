// The app page's wiring: what the page knows, the user's actions and what
// follows them. It asks through net.js, draws through render.js, and the
// folder picker is picker.js's; what to say and offer in each state, and
// what each reply means, is state.js's.
"use strict";

(function () {
  const S = window.VelloraState;

  // An action whose change the status has not shown by then is let go.
  const SETTLE_MS = 30000;
  // "3 minutes ago" moves on between status requests too.
  const CLOCK_TICK_MS = 15000;
  const HISTORY_SHOWN = 8;
  const TOKEN_CALLBACK = "vellora_token";
  const NONCE_KEY = "vellora.nonce";
  const CONSENT_KEY = "vellora.consent-opened";

  // What the page knows.
  const page = {
    status: null,        // the latest status report that could be read
    statusAt: 0,         // when it came (this browser's clock)
    conn: "asking",      // a kind of state.js CONNECTION
    httpStatus: 0,
    view: null,          // the state last drawn (state.js describeState)
    step: null,          // "link", "folder" or "sync"
    pending: null,       // an action sent whose change no status has shown yet
    formEdited: false,   // the folder form differs from the stored choice by the user's hand
    userName: "",        // the appliance user, from the authorization address
    focusCodeSubmit: false, // a code came back: its button gets the focus once drawn
    answerMs: null,      // how long the appliance says its last status took it
  };

  const net = VelloraNet.create({
    endpoint: document.body.dataset.endpoint || "cgi/vellora-cgi",
    onStatus: takeStatus,
    onSlow: () => draw.slowNote(net.slow()),
    pace: () => ({ conn: page.conn, active: page.pending !== null || S.isActive(page.view), answerMs: page.answerMs }),
  });
  const draw = VelloraRender.create(page, { now: net.applianceNow, skewMs: net.skewMs });
  const el = draw.el;

  function takeStatus(result) {
    const before = page.conn;
    const read = S.readStatus(result);
    page.conn = read.conn;
    if (read.report !== null) {
      page.status = read.report;
      page.statusAt = Date.now();
      page.answerMs = Number.isInteger(read.report.answer_ms) ? read.report.answer_ms : null;
      draw.dropNotice("connection");
    } else {
      page.httpStatus = read.httpStatus;
    }
    if (page.conn !== before && !S.connection(page.conn).reachable) {
      draw.announce(S.connectionTitle(page.conn, page.httpStatus));
    }
    draw.slowNote(net.slow());
    update();
  }

  // An action that got no answer tells about the connection as a poll would.
  // The next look comes at the pace for an appliance that does not answer,
  // not after the long wait at rest.
  function takeFailure(result) {
    if (S.connection(result.kind).tells) {
      takeStatus(result);
      net.schedulePoll(Date.now());
    }
  }

  function failedRequest(result) {
    takeFailure(result);
    draw.showNotice(S.connectionSentence(result), "error", "connection");
  }

  // ---- Drawing what the page knows ------------------------------------------------

  function update() {
    draw.reach();
    const status = page.status;
    if (status === null) {
      draw.steps(null);
      return;
    }
    const step = S.stepOf(status);
    const stepChanged = page.step !== null && page.step !== step;
    page.step = step;
    // What was sent in a step that is gone has no change left to wait for.
    if (stepChanged) {
      draw.dropNotice("action");
      endPending();
    }
    const hadFocus = document.activeElement;
    draw.steps(step);
    settlePending(status);
    const url = typeof status.url === "string" ? status.url : "";
    if (status.token === "") page.userName = userFromUrl(url);
    draw.link(url, sessionStorage.getItem(CONSENT_KEY) === "1");
    draw.folderForm(status, step);
    if (step === "sync") updateState(status);
    else page.view = null;
    if (step !== "link") draw.account(status);
    if (stepChanged) draw.focusStep(step, hadFocus);
  }

  function updateState(status) {
    const view = S.describeState(status, Math.floor(net.applianceNow() / 1000));
    const passEnded = S.isActive(page.view) && !S.isActive(view);
    page.view = view;
    draw.announceState(view);
    if (passEnded) {
      // The reply that first finds a pass ended can still read the one
      // before; the next few settle it. The list of passes is asked now.
      net.pollFastForAWhile();
      if (el.history.open) loadHistory();
      else historyStale = true;
    }
    draw.state(status, view);
  }

  // ---- Step 1: link ----------------------------------------------------------------------

  // The account's user as the authorization address names it: everything
  // after "state=name%3D", which ends the address and is not encoded.
  function userFromUrl(url) {
    const mark = "&state=name%3D";
    const at = url.indexOf(mark);
    return at < 0 ? "" : url.slice(at + mark.length);
  }

  function randomNonce() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function onLink() {
    if (draw.unavailable(el.linkButton)) return;
    const url = page.status !== null && typeof page.status.url === "string" ? page.status.url : "";
    const nonce = randomNonce();
    let target;
    try {
      target = new URL(S.withNonce(url, nonce), window.location.href);
    } catch (_) {
      return;
    }
    // Only a web address may be opened, whatever the reply holds.
    if (target.protocol !== "https:" && target.protocol !== "http:") return;
    sessionStorage.setItem(NONCE_KEY, nonce);
    sessionStorage.setItem(CONSENT_KEY, "1");
    window.location.assign(target.href);
  }

  // The consent page sends the browser back here with ?code=…&state=…. Only
  // a code that carries the random value this browser added before it
  // opened the consent page is taken, and only once: a crafted link must not
  // pick the account that this appliance uploads to.
  function takeArrivedCode() {
    const arrived = S.arrivedCode(window.location.search, sessionStorage.getItem(NONCE_KEY));
    if (arrived === null) return;
    sessionStorage.removeItem(NONCE_KEY);
    window.history.replaceState(null, "", window.location.pathname);
    if (arrived.kind === "code") {
      el.codeInput.value = arrived.code;
      el.codeHint.textContent = "The provider handed back a code. Link with it to finish.";
      el.codeHint.hidden = false;
      page.focusCodeSubmit = true;
    } else if (arrived.kind === "foreign") {
      draw.showNotice("A code arrived that this browser did not ask for, so it was not used. " +
        "To link an account, use Link account.", "info");
    } else {
      draw.showNotice("Linking was cancelled at the provider: nothing changed.", "info");
    }
  }

  async function onSubmitCode(event) {
    event.preventDefault();
    if (draw.unavailable(el.codeSubmit)) return;
    const code = el.codeInput.value.trim();
    if (code === "") {
      draw.fieldErrorFocus(el.codeError, el.codeInput, "Paste the code that the provider's page gave you.");
      update();
      return;
    }
    draw.fieldError(el.codeError, el.codeInput, "");
    draw.clearNotice();
    const reply = await act(el.codeSubmit, "token", { token: code, name: page.userName, callback: TOKEN_CALLBACK });
    if (reply === null) return;
    // The reply only says that the engine ran; whether it took the code
    // shows in the next status.
    await net.refresh();
    if (page.status !== null && page.status.token === "" && page.pending !== null &&
        page.pending.action === "token") {
      endPending();
      draw.placeRefusal(S.refusal({ error_code: S.CODE_NOT_TAKEN }, "token", page.status));
      update();
    } else {
      el.codeInput.value = "";
      el.codeHint.hidden = true;
    }
  }

  // ---- Step 2, and later the settings: folder and direction ------------------------------------

  async function onSaveFolder(event) {
    event.preventDefault();
    if (draw.unavailable(el.folderSave)) return;
    const chosen = draw.formValues();
    draw.fieldError(el.folderError, el.folderInput, "");
    draw.fieldError(el.modeError, null, "");
    draw.clearNotice();
    const problem = S.folderProblem(chosen.folder);
    if (problem !== null) {
      draw.fieldErrorFocus(el.folderError, el.folderInput, problem);
      return;
    }
    // The folder is asked for first: nothing is saved for a folder that
    // is not there.
    const pending = beginPending(el.folderSave, "folder", chosen);
    const check = await net.send("GET", { act: "folders", path: chosen.folder });
    if (page.pending !== pending) return;
    if (check.kind !== "json" || check.value.success !== true) {
      endPending();
      if (check.kind !== "json") failedRequest(check);
      else draw.placeRefusal(S.refusal(check.value, "folders", page.status));
      update();
      return;
    }
    const reply = await sendPending(pending, chosen);
    if (reply === null) return;
    page.formEdited = false;
    if (el.settings.open && page.step === "sync") {
      draw.showNotice("Saved. A pass with the new choice starts now.", "info");
    }
  }

  function onFolderChosen(path) {
    el.folderInput.value = path;
    page.formEdited = true;
    draw.fieldError(el.folderError, el.folderInput, "");
    el.folderInput.focus();
    update();
  }

  // ---- Recent passes ---------------------------------------------------------------------------

  let historyStale = true;
  let historySeq = 0;

  async function loadHistory() {
    historyStale = false;
    historySeq += 1;
    const seq = historySeq;
    draw.historyLoading();
    const result = await net.send("GET", { act: "history" });
    if (seq !== historySeq) return;
    if (result.kind !== "json") {
      historyStale = true;
      draw.historyNote(S.connectionSentence(result));
    } else if (result.value.success !== true) {
      historyStale = true;
      draw.historyNote(S.refusal(result.value, "history", page.status).sentence);
    } else {
      draw.history(S.historyItems(result.value, draw.stampText, HISTORY_SHOWN));
    }
  }

  // The newest run log as the engine wrote it, on request only: it can be
  // long, and most people never need it.
  async function onShowLog() {
    draw.logLoading();
    const result = await net.send("GET", { act: "log" });
    let note = "";
    if (result.kind !== "json") note = S.connectionSentence(result);
    else if (result.value.success !== true) note = S.refusal(result.value, "log", page.status).sentence;
    else if (typeof result.value.log !== "string" || result.value.log === "") note = "No pass has written a log yet.";
    draw.log(note, note === "" ? result.value.log : "");
  }

  function onHistoryToggle() {
    if (el.history.open && historyStale) loadHistory();
  }

  // ---- Actions ---------------------------------------------------------------------------------

  function endPending() {
    if (page.pending === null) return;
    clearTimeout(page.pending.timer);
    page.pending = null;
  }

  // A status report that shows the change ends the wait; one that has not
  // shown it in time ends it too, saying so.
  function settlePending(status) {
    const pending = page.pending;
    if (pending === null || pending.waiting) return;
    if (S.settles(pending, status)) endPending();
  }

  // Sends one changing action by POST. The button reads "Saving…" until a
  // status report shows the change; a refusal is said at its place. Returns
  // the reply, or null when the action was refused or not answered.
  function act(button, action, values) {
    return sendPending(beginPending(button, action, {}), values);
  }

  function beginPending(button, action, extra) {
    const pending = Object.assign({
      action, button, waiting: true, sentAtSec: Math.floor(net.applianceNow() / 1000) - 1, timer: null,
    }, extra);
    endPending();
    page.pending = pending;
    update();
    return pending;
  }

  async function sendPending(pending, values) {
    const action = pending.action;
    const stepAtSend = page.step;
    const result = await net.sendAction(action, values);
    pending.waiting = false;
    if (page.pending !== pending) return null;
    if (result.kind !== "json" || result.value.success !== true) {
      endPending();
      if (result.kind === "json") {
        // A refusal often means that the state changed elsewhere (another
        // tab, the schedule): the status is asked first, and the refusal
        // is explained only when the step it was made in still stands.
        await net.refresh();
        if (S.connection(page.conn).reachable && page.step === stepAtSend) {
          draw.placeRefusal(S.refusal(result.value, action, page.status));
        }
      } else {
        failedRequest(result);
      }
      update();
      return null;
    }
    pending.timer = setTimeout(() => {
      if (page.pending !== pending) return;
      endPending();
      draw.showNotice("The appliance took the request, but its status does not show the change yet. " +
        "The page goes on asking.", "info");
      update();
    }, SETTLE_MS);
    net.pollFastForAWhile();
    net.refresh();
    return result.value;
  }

  async function onPause() {
    if (draw.unavailable(el.pauseButton)) return;
    draw.clearNotice();
    await act(el.pauseButton, el.pauseButton.dataset.action);
  }

  async function onRun() {
    if (draw.unavailable(el.runButton)) return;
    draw.clearNotice();
    await act(el.runButton, "run");
  }

  function onWayOut() {
    if (draw.unavailable(el.wayOut)) return;
    if (el.wayOut.dataset.action === "folder") {
      el.settings.open = true;
      el.folderInput.focus();
      el.folderInput.select();
    } else {
      draw.unlinkDialog(true);
    }
  }

  function onUnlink() {
    if (draw.unavailable(el.unlinkButton)) return;
    draw.unlinkDialog(false);
  }

  async function onUnlinkChosen() {
    if (el.unlinkDialog.returnValue !== "unlink") return;
    if (draw.unavailable(el.unlinkButton)) return;
    draw.clearNotice();
    const reply = await act(el.unlinkButton, "unlink");
    if (reply === null) return;
    page.formEdited = false;
    sessionStorage.removeItem(CONSENT_KEY);
  }

  // ---- Start -------------------------------------------------------------------------------------

  takeArrivedCode();
  VelloraPicker.create(el, net, () => page.status, onFolderChosen);
  el.linkButton.addEventListener("click", onLink);
  el.codeForm.addEventListener("submit", onSubmitCode);
  el.codeInput.addEventListener("input", () => draw.fieldError(el.codeError, el.codeInput, ""));
  el.folderForm.addEventListener("submit", onSaveFolder);
  el.folderForm.addEventListener("input", (event) => {
    page.formEdited = true;
    if (event.target === el.folderInput) draw.fieldError(el.folderError, el.folderInput, "");
    else draw.fieldError(el.modeError, null, "");
    if (page.status !== null) update();
  });
  el.pauseButton.addEventListener("click", onPause);
  el.runButton.addEventListener("click", onRun);
  el.wayOut.addEventListener("click", onWayOut);
  el.unlinkButton.addEventListener("click", onUnlink);
  el.unlinkDialog.addEventListener("close", onUnlinkChosen);
  el.signinButton.addEventListener("click", () => window.location.reload());
  el.history.addEventListener("toggle", onHistoryToggle);
  el.logButton.addEventListener("click", onShowLog);
  setInterval(() => {
    if (page.status !== null && page.step === "sync") draw.times(page.status);
  }, CLOCK_TICK_MS);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && S.connection(page.conn).polls) net.refresh();
  });
  net.refresh().then(() => {
    if (page.focusCodeSubmit && !el.codeForm.hidden) el.codeSubmit.focus();
  });
})();
