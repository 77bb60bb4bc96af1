// The app page: shows what vellora-cgi reports for the signed-in user and
// sends the user's choices back to it. What to say and offer in each state
// is worked out by state.js; this file asks the appliance and draws.
//
// Every value that comes from a reply reaches the page through textContent
// or a DOM property, never as markup: an account name or a folder holding
// "<script>" shows as those characters.
"use strict";

(function () {
  const S = window.VelloraState;
  const ENDPOINT = document.body.dataset.endpoint || "cgi/vellora-cgi";

  // A pass reports its progress through the run log, so the page asks often
  // while one is active and rarely otherwise (state.js pollDelay). Right
  // after an action it asks often for a while too: the first pass starts a
  // moment after the reply.
  const AFTER_ACTION_MS = 8000;
  // A request unanswered this long is said to be slow, so that "Pausing…"
  // does not stand without a word.
  const SLOW_ANSWER_MS = 4000;
  // A state is read out once it has held this long: a pass that starts and
  // ends between two looks is not announced three times.
  const ANNOUNCE_HOLD_MS = 1500;
  // The token exchange talks to the provider; it may take a while.
  const TOKEN_TIMEOUT_MS = 90000;
  const REQUEST_TIMEOUT_MS = 30000;
  // An action whose change the status has not shown by then is let go.
  const SETTLE_MS = 30000;
  // The schedule starts a pass at every fifth minute of the clock.
  const SCHEDULE_STEP_MS = 5 * 60 * 1000;
  // "3 minutes ago" moves on between status requests too.
  const CLOCK_TICK_MS = 15000;
  const HISTORY_SHOWN = 8;
  const TOKEN_CALLBACK = "vellora_token";
  const NONCE_KEY = "vellora.nonce";
  const CONSENT_KEY = "vellora.consent-opened";

  const $ = (id) => document.getElementById(id);
  const el = {};
  for (const id of [
    "announce", "notice", "reach", "reach-title", "reach-text", "signin-button",
    "link-step", "link-title", "link-button", "link-reason", "code-form", "code-input",
    "code-submit", "code-error", "code-hint",
    "folder-step", "folder-title", "folder-home", "folder-form", "folder-input", "folder-error",
    "browse-button", "picker", "picker-up", "picker-title", "picker-note", "picker-list",
    "picker-choose", "picker-cancel", "mode-error", "folder-save", "folder-reason",
    "sync", "state", "state-headline", "run-button", "state-detail", "progress", "progress-bar",
    "progress-fill", "engine-words", "engine-words-text", "as-of", "pause-button", "way-out",
    "action-reason", "folder-state", "last-sync", "next-pass", "settings", "settings-home",
    "history", "history-note", "history-list", "log-button", "log-note", "log-text", "log-body",
    "slow-note", "picker-crumbs", "picker-filter-row", "picker-filter", "unlink-extra",
    "account", "account-state", "quota", "quota-drive", "quota-trash", "quota-other", "quota-text",
    "quota-legend", "quota-drive-text", "quota-trash-text", "quota-other-text", "unlink-button",
    "unlink-dialog",
  ]) {
    el[id.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = $(id);
  }

  // What the page knows.
  const page = {
    status: null,        // the latest status report that could be read
    statusAt: 0,         // when it came (this browser's clock)
    conn: "asking",      // "ok", "asking", "down", "http", "signed-out", "unreadable"
    httpStatus: 0,
    view: null,          // the state last drawn (state.js describeState)
    step: null,          // "link", "folder" or "sync"
    pending: null,       // an action sent whose change no status has shown yet
    formEdited: false,   // the folder form differs from the stored choice by the user's hand
    userName: "",        // the appliance user, from the authorization address
    focusCodeSubmit: false, // a code came back: its button gets the focus once drawn
    answerMs: null,      // how long the appliance says its last status took it
    noticeAbout: null,   // "connection" or "action": what the notice shown is about
    skewMs: 0,           // the appliance's clock minus this browser's
  };

  // ---- Small helpers ---------------------------------------------------------

  function show(node, shown) {
    node.hidden = !shown;
  }

  function clockText(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  }

  function stampText(ms) {
    return new Date(ms).toLocaleString([], {
      month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
    });
  }

  function announce(sentence) {
    // The same words again are still news: empty the region first.
    el.announce.textContent = "";
    setTimeout(() => { el.announce.textContent = sentence; }, 50);
  }

  const INFO_SHOWN_MS = 6000;
  let noticeTimer = null;

  // A notice goes when what it says stops being true: one about the
  // connection when the appliance answers, one about an action when the
  // step changes or the next action is sent; news goes away by itself.
  function showNotice(sentence, kind, about) {
    clearTimeout(noticeTimer);
    page.noticeAbout = about || "action";
    el.notice.textContent = sentence;
    el.notice.className = kind === "info" ? "notice info" : "notice";
    el.notice.setAttribute("role", kind === "info" ? "status" : "alert");
    el.notice.hidden = false;
    if (kind === "info") noticeTimer = setTimeout(clearNotice, INFO_SHOWN_MS);
  }

  function clearNotice() {
    clearTimeout(noticeTimer);
    page.noticeAbout = null;
    el.notice.hidden = true;
    el.notice.textContent = "";
  }

  function fieldError(node, input, sentence) {
    node.textContent = sentence || "";
    node.hidden = !sentence;
    if (input !== null) {
      if (sentence) input.setAttribute("aria-invalid", "true");
      else input.removeAttribute("aria-invalid");
    }
  }

  // An error found on submit: the focus goes to the field, whose
  // description then reads the error out.
  function fieldErrorFocus(node, input, sentence) {
    fieldError(node, input, sentence);
    input.focus();
  }

  // The direction has no one input: the chosen one takes the focus.
  function modeErrorFocus(sentence) {
    const checked = el.folderForm.querySelector('input[name="sync"]:checked') ||
      el.folderForm.querySelector('input[name="sync"]');
    if (checked) checked.setAttribute("aria-describedby", "mode-error");
    fieldErrorFocus(el.modeError, checked, sentence);
  }

  // A control that cannot act now keeps its place and its focus: it is
  // marked aria-disabled, and the reason stands beside it.
  function setAvailable(button, reasonNode, reason) {
    if (reason) {
      button.setAttribute("aria-disabled", "true");
      if (reasonNode !== null) button.setAttribute("aria-describedby", reasonNode.id);
    } else {
      button.removeAttribute("aria-disabled");
      button.removeAttribute("aria-describedby");
    }
  }

  function unavailable(button) {
    return button.getAttribute("aria-disabled") === "true";
  }

  function showReason(node, reason) {
    node.textContent = reason || "";
    node.hidden = !reason;
  }

  // ---- Requests ------------------------------------------------------------------

  // Every answer becomes one of state.js's reply kinds; a request that gets
  // no answer at all is "down".
  async function send(method, fields, timeoutMs) {
    const body = new URLSearchParams(fields).toString();
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs || REQUEST_TIMEOUT_MS);
    const slow = slowWatch();
    const sentAt = Date.now();
    const init = { method, credentials: "same-origin", cache: "no-store", signal: controller.signal };
    if (method === "POST") {
      init.headers = { "Content-Type": "application/x-www-form-urlencoded" };
      init.body = body;
    }
    try {
      const response = await fetch(method === "POST" ? ENDPOINT : ENDPOINT + "?" + body, init);
      const reply = await response.text();
      if (fields.act === "status") noteClock(response, sentAt);
      const type = response.headers.get("Content-Type") || "";
      return fields.act === "token" && response.ok
        ? S.parseScriptReply(reply, TOKEN_CALLBACK)
        : S.readReply(response.status, type, reply);
    } catch (_) {
      return { kind: "down" };
    } finally {
      clearTimeout(timer);
      slow.done();
    }
  }

  // Requests under way that have waited long: while any has, a note says
  // that the appliance is slow, and goes when they are answered.
  let slowCount = 0;

  function slowWatch() {
    let counted = false;
    const timer = setTimeout(() => {
      counted = true;
      slowCount += 1;
      showSlow();
    }, SLOW_ANSWER_MS);
    return {
      done() {
        clearTimeout(timer);
        if (!counted) return;
        slowCount -= 1;
        showSlow();
      },
    };
  }

  function showSlow() {
    const slow = slowCount > 0 && page.conn !== "down";
    const sentence = slow ? "The appliance is slow to answer. The page waits for it." : "";
    if (el.slowNote.textContent !== sentence) el.slowNote.textContent = sentence;
    show(el.slowNote, slow);
  }

  // The reply's Date header tells the appliance's clock, to the second:
  // times in the status report are the appliance's, and "3 minutes ago"
  // must not depend on how well this browser's clock is set.
  function noteClock(response, sentAt) {
    const date = Date.parse(response.headers.get("Date") || "");
    if (!Number.isFinite(date)) return;
    const skew = date + 500 - (sentAt + Date.now()) / 2;
    page.skewMs = Math.abs(skew) < 2000 ? 0 : skew;
  }

  function applianceNow() {
    return Date.now() + page.skewMs;
  }

  // What a failed action's reply means, said where the user looks.
  function connectionSentence(result) {
    switch (result.kind) {
      case "signed-out": return "You are signed out of the appliance.";
      case "http": return "The appliance could not answer (HTTP " + result.status + ").";
      case "unreadable": return "The appliance's answer could not be read.";
      default: return "The appliance does not answer. Check the connection; the page keeps trying.";
    }
  }

  // ---- Polling ----------------------------------------------------------------------

  let pollTimer = null;
  let fastUntil = 0;
  let requestSeq = 0;
  let shownSeq = 0;

  // The wait counts from the last request's start: a slow link lengthens
  // each request, not the time between them.
  function schedulePoll(startedAt) {
    clearTimeout(pollTimer);
    if (page.conn === "signed-out") return;
    const active = page.pending !== null || S.isActive(page.view) || Date.now() < fastUntil;
    const wait = S.pollDelay(active, page.conn, page.answerMs);
    pollTimer = setTimeout(refresh, Math.max(0, startedAt + wait - Date.now()));
  }

  function pollFastForAWhile() {
    fastUntil = Date.now() + AFTER_ACTION_MS;
  }

  // Replies may overtake each other; only a newer one replaces what is shown.
  async function refresh() {
    clearTimeout(pollTimer);
    requestSeq += 1;
    const seq = requestSeq;
    const started = Date.now();
    const result = await send("GET", { act: "status", timing: "1" });
    if (seq < shownSeq) return;
    shownSeq = seq;
    takeStatus(result);
    if (seq === requestSeq) schedulePoll(started);
  }

  function takeStatus(result) {
    const before = page.conn;
    if (result.kind === "json") {
      const check = S.checkStatus(result.value);
      if (check.ok) {
        page.conn = "ok";
        page.status = result.value;
        page.statusAt = Date.now();
        page.answerMs = Number.isInteger(result.value.answer_ms) ? result.value.answer_ms : null;
        if (page.noticeAbout === "connection") clearNotice();
      } else {
        page.conn = "unreadable";
        page.httpStatus = check.code;
      }
    } else {
      page.conn = result.kind;
      page.httpStatus = result.status || 0;
    }
    if (page.conn !== before && page.conn !== "ok") announce(reachTitle());
    showSlow();
    render();
  }

  // ---- Drawing -------------------------------------------------------------------------

  function reachTitle() {
    switch (page.conn) {
      case "asking": return "Asking the appliance…";
      case "signed-out": return "You are signed out of the appliance";
      case "http": return "The appliance could not answer (HTTP " + page.httpStatus + ")";
      case "unreadable": return "The appliance's answer could not be read";
      default: return "The appliance does not answer";
    }
  }

  function reachText() {
    if (page.conn === "signed-out") return "Sign in again to see and change your sync.";
    if (page.conn === "asking") return "";
    const asOf = page.status !== null
      ? "What the page shows is as of " + clockText(page.statusAt) + ". "
      : "";
    return asOf + "The page keeps trying; nothing is sent until the appliance answers.";
  }

  // Why no action may be taken now, or null.
  function blockedReason() {
    if (page.conn === "signed-out") return "Sign in again first.";
    if (page.conn !== "ok") return "The appliance cannot be asked right now, so nothing can be changed.";
    return null;
  }

  function render() {
    const reachable = page.conn === "ok";
    show(el.reach, !reachable);
    el.reachTitle.textContent = reachTitle();
    el.reachText.textContent = reachText();
    show(el.reachText, el.reachText.textContent !== "");
    show(el.signinButton, page.conn === "signed-out");

    const status = page.status;
    if (status === null) {
      for (const node of [el.linkStep, el.folderStep, el.sync, el.account]) show(node, false);
      return;
    }
    const step = S.stepOf(status);
    const stepChanged = page.step !== null && page.step !== step;
    page.step = step;
    // What was sent in a step that is gone has no change left to wait for.
    if (stepChanged) {
      if (page.noticeAbout === "action") clearNotice();
      endPending();
    }
    const hadFocus = document.activeElement;

    show(el.linkStep, step === "link");
    show(el.folderStep, step === "folder");
    show(el.sync, step === "sync");
    show(el.account, step !== "link");
    placeFolderForm(step);

    settlePending(status);
    renderLink(status);
    renderFolderForm(status, step);
    if (step === "sync") renderState(status);
    else page.view = null;
    if (step !== "link") renderAccount(status);

    // The control used may have gone with the step it belonged to: the
    // focus goes to the new step's heading rather than to the page body.
    if (stepChanged && (document.activeElement !== hadFocus || !isShown(hadFocus))) {
      const heading = step === "link" ? el.linkTitle : step === "folder" ? el.folderTitle : el.stateHeadline;
      heading.focus();
    }
  }

  // Inside a closed <details> an element still has boxes, but cannot be seen.
  function isShown(node) {
    if (node === null || !node.isConnected || node === document.body) return false;
    return typeof node.checkVisibility === "function" ? node.checkVisibility()
      : node.getClientRects().length > 0;
  }

  // ---- Step 1: link ----------------------------------------------------------------------

  function renderLink(status) {
    const url = typeof status.url === "string" ? status.url : "";
    if (status.token === "") page.userName = userFromUrl(url);
    const blocked = blockedReason() ||
      (url === "" ? "The appliance gave no address of the provider's consent page." : null) ||
      (page.pending !== null ? "Wait until the last action is done." : null);
    setAvailable(el.linkButton, el.linkReason, blocked);
    showReason(el.linkReason, blocked);
    // The field for the code appears once the consent page has been opened.
    show(el.codeForm, sessionStorage.getItem(CONSENT_KEY) === "1" || el.codeInput.value !== "");
    const codeBlocked = blockedReason() ||
      (page.pending !== null && page.pending.action !== "token" ? "Wait until the last action is done." : null);
    busyOrAvailable(el.codeSubmit, "token", "Link with this code", codeBlocked, el.codeError);
    // The next step is the primary one: once a code stands in the field and
    // was not refused, linking with it; otherwise getting one.
    const codeReady = !el.codeForm.hidden && el.codeInput.value.trim() !== "" && el.codeError.hidden;
    el.codeSubmit.classList.toggle("primary", codeReady);
    el.linkButton.classList.toggle("primary", !codeReady);
  }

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
    if (unavailable(el.linkButton)) return;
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
      showNotice("A code arrived that this browser did not ask for, so it was not used. " +
        "To link an account, use Link account.", "info");
    } else {
      showNotice("Linking was cancelled at the provider: nothing changed.", "info");
    }
  }

  async function onSubmitCode(event) {
    event.preventDefault();
    if (unavailable(el.codeSubmit)) return;
    const code = el.codeInput.value.trim();
    if (code === "") {
      fieldErrorFocus(el.codeError, el.codeInput, "Paste the code that the provider's page gave you.");
      render();
      return;
    }
    fieldError(el.codeError, el.codeInput, "");
    clearNotice();
    const reply = await act(el.codeSubmit, "token",
      { act: "token", token: code, name: page.userName, callback: TOKEN_CALLBACK }, TOKEN_TIMEOUT_MS);
    if (reply === null) return;
    // The reply only says that the engine ran; whether it took the code
    // shows in the next status.
    await refresh();
    if (page.status !== null && page.status.token === "" && page.pending !== null &&
        page.pending.action === "token") {
      endPending();
      fieldErrorFocus(el.codeError, el.codeInput, S.errorSentence(5001, "token", page.status));
      render();
    } else {
      el.codeInput.value = "";
      el.codeHint.hidden = true;
    }
  }

  // ---- Step 2, and later the settings: folder and direction ------------------------------------

  // One form serves both: the second step while no folder is chosen, and
  // the "Folder and direction" part of the sync view after that.
  function placeFolderForm(step) {
    const home = step === "sync" ? el.settingsHome : el.folderHome;
    if (el.folderForm.parentElement !== home) home.appendChild(el.folderForm);
  }

  function chosenMode() {
    const checked = el.folderForm.querySelector('input[name="sync"]:checked');
    return checked ? checked.value : "";
  }

  function formValues() {
    return { folder: el.folderInput.value.trim(), sync: chosenMode() };
  }

  // The form shows the stored choice until the user edits it.
  function renderFolderForm(status, step) {
    if (!page.formEdited) {
      el.folderInput.value = status.folder;
      if (S.MODES.includes(status.sync)) {
        el.folderForm.querySelector('input[name="sync"][value="' + status.sync + '"]').checked = true;
      }
    }
    const first = step !== "sync";
    const unchanged = !first && !S.formChanged(status, formValues());
    const reason = blockedReason() ||
      (page.pending !== null && page.pending.action !== "folder" ? "Wait until the last action is done." : null) ||
      (unchanged && page.pending === null ? "Nothing to save: this is the folder and direction in use." : null);
    busyOrAvailable(el.folderSave, "folder", first ? "Start syncing" : "Save changes", reason, el.folderReason);
    showReason(el.folderReason, isBusy(el.folderSave) ? null : reason);
  }

  async function onSaveFolder(event) {
    event.preventDefault();
    if (unavailable(el.folderSave)) return;
    const chosen = formValues();
    fieldError(el.folderError, el.folderInput, "");
    fieldError(el.modeError, null, "");
    clearNotice();
    const problem = S.folderProblem(chosen.folder);
    if (problem !== null) {
      fieldErrorFocus(el.folderError, el.folderInput, problem);
      return;
    }
    // The folder is asked for first: nothing is saved for a folder that
    // is not there.
    const pending = beginPending(el.folderSave, "folder", chosen);
    const check = await send("GET", { act: "folders", path: chosen.folder });
    if (page.pending !== pending) return;
    if (check.kind !== "json" || check.value.success !== true) {
      endPending();
      if (check.kind !== "json") {
        takeFailure(check);
        showNotice(connectionSentence(check), "error", "connection");
      } else if (check.value.error_code === 5611) {
        fieldErrorFocus(el.folderError, el.folderInput, S.errorSentence(5611, "folder", page.status));
      } else {
        showNotice(S.errorSentence(check.value.error_code, "folders", page.status));
      }
      render();
      return;
    }
    const reply = await sendPending(pending, { act: "folder", folder: chosen.folder, sync: chosen.sync });
    if (reply === null) return;
    page.formEdited = false;
    if (el.settings.open && page.step === "sync") {
      showNotice("Saved. A pass with the new choice starts now.", "info");
    }
  }

  // Where a refused action's sentence goes: at the field it is about.
  function placeRefusal(action, code) {
    const sentence = S.errorSentence(code, action, page.status);
    if (action === "folder" && code === 5029) modeErrorFocus(sentence);
    else if (action === "folder" && code === 5611) fieldErrorFocus(el.folderError, el.folderInput, sentence);
    else if (action === "token" && code !== 5000) fieldErrorFocus(el.codeError, el.codeInput, sentence);
    else showNotice(sentence);
  }

  // ---- The folder picker --------------------------------------------------------------------

  // One level at a time: "/" lists the shares, a share path the folders in
  // it. Every entry is a button, so Tab, Enter and a screen reader work the
  // way they do everywhere else; the arrow keys move between entries.
  const picker = { path: "/", seq: 0 };

  function joinPath(path, name) {
    return (path.endsWith("/") ? path : path + "/") + name;
  }

  function parentPath(path) {
    const trimmed = path.replace(/\/+$/, "");
    const at = trimmed.lastIndexOf("/");
    return at <= 0 ? "/" : trimmed.slice(0, at);
  }

  function lastName(path) {
    const trimmed = path.replace(/\/+$/, "");
    return trimmed.slice(trimmed.lastIndexOf("/") + 1);
  }

  function pickerItems() {
    return Array.from(el.pickerList.querySelectorAll("button"));
  }

  // Shares of hundreds of folders get a filter; fewer are read at a glance.
  const FILTER_FROM = 20;

  function fillPicker(path, reply) {
    el.pickerList.replaceChildren();
    const names = S.sortNames(Array.isArray(reply.folders) ? reply.folders.filter((n) => typeof n === "string") : []);
    for (const name of names) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "picker-item";
      button.dataset.name = name;
      button.textContent = name;
      button.setAttribute("aria-label", (path === "/" ? "Open share " : "Open folder ") + name);
      item.appendChild(button);
      el.pickerList.appendChild(item);
    }
    // The note is announced, so it names the place as well as the count.
    let note = path === "/" ? S.plural(names.length, "share")
      : S.plural(names.length, "folder") + " in " + path;
    if (names.length === 0) note = path === "/" ? "No share that you may open." : "No folders in " + path + ".";
    if (reply.truncated === true) {
      note = "The first " + names.length + " folders in " + path +
        " are shown: type the rest of the path in the field.";
    }
    el.pickerTitle.textContent = path === "/" ? "Shares" : path;
    el.pickerNote.textContent = note;
    el.pickerFilter.value = "";
    show(el.pickerFilterRow, names.length >= FILTER_FROM);
    fillCrumbs(path);
  }

  // Every level above, one press away.
  function fillCrumbs(path) {
    const levels = S.crumbs(path).slice(0, -1);
    el.pickerCrumbs.replaceChildren();
    show(el.pickerCrumbs, levels.length > 0);
    for (const level of levels) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "crumb";
      button.dataset.path = level.path;
      button.textContent = level.name;
      item.appendChild(button);
      el.pickerCrumbs.appendChild(item);
    }
  }

  function onCrumb(event) {
    const button = event.target.closest("button.crumb");
    if (button === null) return;
    // The entry on the way down from there keeps the focus.
    const below = picker.path.slice(button.dataset.path.length).split("/").filter((p) => p !== "")[0] || null;
    openPickerAt(button.dataset.path, below);
  }

  function onPickerFilter() {
    const wanted = el.pickerFilter.value.trim().toLocaleLowerCase();
    let shown = 0;
    for (const button of pickerItems()) {
      const match = wanted === "" || button.dataset.name.toLocaleLowerCase().includes(wanted);
      button.parentElement.hidden = !match;
      if (match) shown += 1;
    }
    el.pickerNote.textContent = wanted === "" ? S.plural(shown, "folder") + " in " + picker.path
      : S.plural(shown, "folder") + " in " + picker.path + " match \"" + el.pickerFilter.value.trim() + "\"";
  }

  // A letter typed on the list goes to the next entry that begins with it.
  function typeAhead(items, at, key) {
    const lower = key.toLocaleLowerCase();
    const visible = items.filter((b) => !b.parentElement.hidden);
    const from = visible.indexOf(items[at]);
    for (let i = 1; i <= visible.length; i++) {
      const b = visible[(from + i) % visible.length];
      if (b.dataset.name.toLocaleLowerCase().startsWith(lower)) return b;
    }
    return null;
  }

  // Shows path; focus then goes to the entry named focusName, else the
  // first entry, else the title, so that the keyboard is never lost.
  async function openPickerAt(path, focusName) {
    picker.seq += 1;
    const seq = picker.seq;
    el.pickerNote.textContent = "Loading…";
    const result = await send("GET", { act: "folders", path });
    if (seq !== picker.seq) return;
    if (result.kind !== "json") {
      el.pickerNote.textContent = connectionSentence(result);
      return;
    }
    const reply = result.value;
    if (reply.success !== true) {
      el.pickerNote.textContent = reply.error_code === 5611
        ? "This folder cannot be opened: it is gone, or closed to you."
        : S.errorSentence(reply.error_code, "folders", page.status);
      return;
    }
    picker.path = path;
    fillPicker(path, reply);
    el.pickerUp.disabled = path === "/";
    el.pickerChoose.disabled = path === "/";
    el.pickerChoose.textContent = path === "/" ? "Use this folder" : "Use " + path;
    const items = pickerItems();
    const target = items.find((b) => b.dataset.name === focusName) || items[0] || el.pickerTitle;
    target.focus();
  }

  function showPicker() {
    el.picker.hidden = false;
    el.browseButton.setAttribute("aria-expanded", "true");
    openPickerAt("/", null);
  }

  function hidePicker(focusBack) {
    picker.seq += 1;
    el.picker.hidden = true;
    el.browseButton.setAttribute("aria-expanded", "false");
    if (focusBack) el.browseButton.focus();
  }

  function onBrowse() {
    if (el.picker.hidden) showPicker();
    else hidePicker(true);
  }

  function onPickerClick(event) {
    const button = event.target.closest("button.picker-item");
    if (button === null) return;
    openPickerAt(joinPath(picker.path, button.dataset.name), null);
  }

  function onPickerUp() {
    if (picker.path === "/") return;
    openPickerAt(parentPath(picker.path), lastName(picker.path));
  }

  function onPickerChoose() {
    if (picker.path === "/") return;
    el.folderInput.value = picker.path;
    page.formEdited = true;
    fieldError(el.folderError, el.folderInput, "");
    hidePicker(false);
    el.folderInput.focus();
    render();
  }

  function onPickerKey(event) {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      hidePicker(true);
      return;
    }
    const items = pickerItems().filter((b) => !b.parentElement.hidden);
    const at = items.indexOf(document.activeElement);
    if (at < 0) {
      if (event.key === "Backspace" && document.activeElement === el.pickerTitle) onPickerUp();
      return;
    }
    let next = null;
    if (event.key === "ArrowDown") next = items[Math.min(at + 1, items.length - 1)];
    else if (event.key === "ArrowUp") next = items[Math.max(at - 1, 0)];
    else if (event.key === "Home") next = items[0];
    else if (event.key === "End") next = items[items.length - 1];
    else if (event.key === "Backspace") {
      event.preventDefault();
      onPickerUp();
      return;
    } else if (event.key.length === 1 && /\S/.test(event.key) && !event.ctrlKey && !event.metaKey && !event.altKey) {
      next = typeAhead(items, at, event.key);
    }
    if (next !== null) {
      event.preventDefault();
      next.focus();
    }
  }

  // ---- Step 3: the state ------------------------------------------------------------------

  // The last state read out, and one waiting to hold long enough.
  let announced = null;
  let announceTimer = null;

  function announceState(view) {
    const said = S.announcement(announced, view);
    clearTimeout(announceTimer);
    if (said === null) return;
    announceTimer = setTimeout(() => {
      announced = view;
      announce(said);
    }, ANNOUNCE_HOLD_MS);
  }

  function renderState(status) {
    const view = S.describeState(status, Math.floor(applianceNow() / 1000));
    const passEnded = S.isActive(page.view) && !S.isActive(view);
    page.view = view;
    announceState(view);
    if (passEnded) {
      // The reply that first finds a pass ended can still read the one
      // before; the next few settle it. The list of passes is asked now.
      pollFastForAWhile();
      if (el.history.open) loadHistory();
      else historyStale = true;
    }

    el.state.dataset.kind = view.kind;
    el.stateHeadline.textContent = view.headline;
    el.stateDetail.textContent = view.detail;
    show(el.stateDetail, view.detail !== "");

    const words = typeof status.last_error === "string" ? status.last_error : "";
    el.engineWordsText.textContent = view.engineWords ? words : "";
    show(el.engineWords, view.engineWords && words !== "");

    if (view.progress !== null) {
      show(el.progress, true);
      const { done, total } = view.progress;
      el.progressFill.style.width = (total > 0 ? Math.min(100, (done / total) * 100) : 0) + "%";
      el.progressBar.setAttribute("aria-valuemax", String(total));
      el.progressBar.setAttribute("aria-valuenow", String(done));
      el.progressBar.setAttribute("aria-valuetext", total > 0 ? done + " of " + S.plural(total, "file") : "Checking for changes");
    } else {
      show(el.progress, false);
    }

    const stale = page.conn !== "ok";
    el.asOf.textContent = stale ? "As of " + clockText(page.statusAt) + "." : "";
    show(el.asOf, stale);

    const blocked = blockedReason();
    const otherPending = (action) => page.pending !== null && page.pending.action !== action
      ? "Wait until the last action is done." : null;

    // Pause or Resume: one toggle, whose label follows the stored setting.
    const toggle = view.primary;
    const toggleAction = page.pending !== null && (page.pending.action === "pause" || page.pending.action === "resume")
      ? page.pending.action : toggle;
    show(el.pauseButton, toggleAction !== null);
    if (toggleAction !== null) {
      busyOrAvailable(el.pauseButton, toggleAction, toggleAction === "pause" ? "Pause" : "Resume",
        blocked || otherPending(toggleAction), el.actionReason);
      el.pauseButton.dataset.action = toggleAction;
    }

    show(el.wayOut, view.wayOut !== null);
    if (view.wayOut !== null) {
      el.wayOut.textContent = view.wayOut === "folder" ? "Choose another folder" : "Link again";
      el.wayOut.dataset.action = view.wayOut;
      // With no toggle beside it, the way out is the one thing to do.
      el.wayOut.classList.toggle("primary", toggleAction === null);
      setAvailable(el.wayOut, el.actionReason, blocked || otherPending(""));
    }

    // Sync now stays in its place while a pass runs, so that the focus of
    // whoever used it stays too; the state beside it says why it waits.
    show(el.runButton, view.runNow || (status.paused !== true && view.primary === "pause"));
    busyOrAvailable(el.runButton, "run", "Sync now", blocked || otherPending("run") ||
      (view.runNow ? null : view.headline + "."), el.actionReason);
    if (!view.runNow && !blocked && !isBusy(el.runButton)) {
      el.runButton.setAttribute("aria-describedby", "state-headline");
    }
    showReason(el.actionReason, blocked);

    el.folderState.textContent = "Folder " + status.folder + (status.sync !== "" ? ", direction " + status.sync : "");
    renderTimes(status);
  }

  // A button that sent its action reads "Pausing…" (aria-busy) until the
  // status confirms; otherwise it is available or not, with a reason.
  function busyOrAvailable(button, action, label, reason, reasonNode) {
    const busy = page.pending !== null && page.pending.action === action && page.pending.button === button;
    button.textContent = busy ? S.busyLabel(action) : label;
    if (busy) {
      button.setAttribute("aria-busy", "true");
      button.setAttribute("aria-disabled", "true");
    } else {
      button.removeAttribute("aria-busy");
      setAvailable(button, reasonNode || null, reason);
    }
  }

  function isBusy(button) {
    return button.getAttribute("aria-busy") === "true";
  }

  // ---- When: the last pass and the next one -------------------------------------------------

  function agoText(ms) {
    const minutes = Math.floor(Math.max(0, ms) / 60000);
    if (minutes < 1) return "less than a minute ago";
    if (minutes < 60) return S.plural(minutes, "minute") + " ago";
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return S.plural(hours, "hour") + " ago";
    return S.plural(Math.floor(hours / 24), "day") + " ago";
  }

  function inText(ms) {
    if (ms < 60000) return "in less than a minute";
    return "in " + S.plural(Math.ceil(ms / 60000), "minute");
  }

  // The lines about time change with the clock as well as with each reply.
  function renderTimes(status) {
    const lastSec = Number.isInteger(status.last_time) ? status.last_time : null;
    const now = applianceNow();
    el.lastSync.removeAttribute("title");
    if (lastSec === null) {
      el.lastSync.textContent = "";
    } else {
      el.lastSync.textContent = S.lastPassText(status, agoText(now - lastSec * 1000));
      el.lastSync.title = new Date(lastSec * 1000 - page.skewMs).toLocaleString();
    }
    show(el.lastSync, lastSec !== null);
    if (status.paused === true || S.adminAccount(status)) {
      el.nextPass.textContent = status.paused === true ? "No pass is scheduled while sync is paused." : "";
    } else {
      const next = (Math.floor(now / SCHEDULE_STEP_MS) + 1) * SCHEDULE_STEP_MS;
      el.nextPass.textContent = "Next scheduled pass at " + clockText(next - page.skewMs) + " (" +
        inText(next - now) + ").";
    }
  }

  // ---- Recent passes ---------------------------------------------------------------------------

  let historyStale = true;
  let historySeq = 0;

  async function loadHistory() {
    historyStale = false;
    historySeq += 1;
    const seq = historySeq;
    el.historyNote.textContent = "Loading…";
    show(el.historyNote, true);
    // A log shown before belongs to the list before: it is asked for again.
    show(el.logText, false);
    show(el.logNote, false);
    el.historyList.setAttribute("aria-busy", "true");
    const result = await send("GET", { act: "history" });
    if (seq !== historySeq) return;
    el.historyList.removeAttribute("aria-busy");
    if (result.kind !== "json") {
      historyStale = true;
      el.historyNote.textContent = connectionSentence(result);
      return;
    }
    if (result.value.success !== true) {
      historyStale = true;
      el.historyNote.textContent = result.value.error_code === 5302
        ? "This appliance keeps no list of passes."
        : S.errorSentence(result.value.error_code, "history", page.status);
      return;
    }
    const items = S.historyItems(result.value, stampText, HISTORY_SHOWN);
    el.historyList.replaceChildren();
    for (const item of items) {
      const li = document.createElement("li");
      li.dataset.outcome = item.outcome;
      const head = document.createElement("p");
      head.className = "history-head";
      const words = document.createElement("strong");
      words.textContent = item.words;
      head.appendChild(words);
      if (item.when !== "") head.appendChild(document.createTextNode(" · " + item.when));
      li.appendChild(head);
      if (item.detail !== "") {
        const detail = document.createElement("p");
        detail.className = "history-detail";
        detail.textContent = item.detail;
        li.appendChild(detail);
      }
      el.historyList.appendChild(li);
    }
    el.historyNote.textContent = items.length === 0 ? "No pass has run yet." : "";
    show(el.historyNote, items.length === 0);
  }

  // The newest run log as the engine wrote it, on request only: it can be
  // long, and most people never need it.
  async function onShowLog() {
    el.logNote.textContent = "Loading…";
    show(el.logNote, true);
    const result = await send("GET", { act: "log" });
    let note = "";
    if (result.kind !== "json") note = connectionSentence(result);
    else if (result.value.success !== true) {
      note = result.value.error_code === 5302 ? "This appliance does not show its run logs here."
        : S.errorSentence(result.value.error_code, "log", page.status);
    } else if (typeof result.value.log !== "string" || result.value.log === "") {
      note = "No pass has written a log yet.";
    }
    el.logNote.textContent = note;
    show(el.logNote, note !== "");
    el.logBody.textContent = note === "" ? result.value.log : "";
    show(el.logText, note === "");
  }

  function onHistoryToggle() {
    if (el.history.open && historyStale) loadHistory();
  }

  // ---- The account -----------------------------------------------------------------------------

  const UNITS = { "": 1, b: 1, k: 1e3, kb: 1e3, kib: 1024, m: 1e6, mb: 1e6, mib: 1048576,
    g: 1e9, gb: 1e9, gib: 1073741824, t: 1e12, tb: 1e12, tib: 1099511627776 };

  // Quota figures come as the engine printed them: plain byte counts, or a
  // number with a unit. Anything else is shown as it came, without a bar.
  function parseBytes(value) {
    const match = /^\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*$/.exec(typeof value === "string" ? value : "");
    if (match === null) return null;
    const unit = UNITS[match[2].toLowerCase()];
    return unit === undefined ? null : Number(match[1]) * unit;
  }

  function formatBytes(bytes) {
    const steps = ["bytes", "KiB", "MiB", "GiB", "TiB"];
    let value = bytes;
    let step = 0;
    while (value >= 1024 && step < steps.length - 1) {
      value /= 1024;
      step += 1;
    }
    const shown = step === 0 ? String(Math.round(value)) : value.toFixed(value < 10 ? 1 : 0);
    return shown + " " + steps[step];
  }

  // A share of the quota too small to see still gets a sliver of the bar.
  function visiblePercent(part, whole) {
    if (!(whole > 0) || !(part > 0)) return 0;
    return Math.max(1, Math.min(100, (part / whole) * 100));
  }

  // The appliance keeps the account's answer for a minute: right after a
  // pass the figures may not count it yet, and the page says so.
  const QUOTA_KEPT_MS = 60000;

  function quotaLag(status) {
    if (!Number.isInteger(status.last_time)) return "";
    const since = applianceNow() - status.last_time * 1000;
    return since >= 0 && since < QUOTA_KEPT_MS ? " (as of before the last pass; counted again within a minute)" : "";
  }

  function renderQuota(status) {
    const [total, used, aggr, trash] = [status.total, status.used, status.used_aggr, status.used_trash].map(parseBytes);
    show(el.quota, true);
    if ([total, used, aggr, trash].some((v) => v === null)) {
      show(el.quotaDrive.parentElement, false);
      show(el.quotaLegend, false);
      el.quotaText.textContent = "Used " + String(status.used) + " of " + String(status.total) +
        " (all services " + String(status.used_aggr) + ", trash " + String(status.used_trash) + ")";
      return;
    }
    show(el.quotaDrive.parentElement, true);
    show(el.quotaLegend, true);
    const drive = Math.max(0, used - trash);
    const other = Math.max(0, aggr - used);
    const drivePct = visiblePercent(drive, total);
    const trashPct = Math.min(100 - drivePct, visiblePercent(trash, total));
    const otherPct = Math.min(100 - drivePct - trashPct, visiblePercent(other, total));
    el.quotaDrive.style.width = drivePct + "%";
    el.quotaTrash.style.width = trashPct + "%";
    el.quotaOther.style.width = otherPct + "%";
    el.quotaText.textContent = formatBytes(Math.max(aggr, used)) + " of " + formatBytes(total) + " used" +
      quotaLag(status);
    el.quotaDriveText.textContent = formatBytes(drive);
    el.quotaTrashText.textContent = formatBytes(trash);
    el.quotaOtherText.textContent = formatBytes(other);
  }

  function renderAccount(status) {
    if (status.token === "true") {
      el.accountState.textContent = "Linked to " + String(status.name);
      renderQuota(status);
    } else {
      el.accountState.textContent = "Linked, but the account cannot be reached.";
      show(el.quota, false);
    }
    const reason = blockedReason() ||
      (page.pending !== null && page.pending.action !== "unlink" ? "Wait until the last action is done." : null);
    busyOrAvailable(el.unlinkButton, "unlink", "Unlink account", reason);
  }

  function onUnlink() {
    if (unavailable(el.unlinkButton)) return;
    openUnlinkDialog(false);
  }

  // Linking again starts from an unlinked account: the dialog says so.
  function openUnlinkDialog(toRelink) {
    show(el.unlinkExtra, toRelink);
    el.unlinkDialog.returnValue = "";
    el.unlinkDialog.showModal();
  }

  async function onUnlinkChosen() {
    if (el.unlinkDialog.returnValue !== "unlink") return;
    if (unavailable(el.unlinkButton)) return;
    clearNotice();
    const reply = await act(el.unlinkButton, "unlink", { act: "unlink" });
    if (reply === null) return;
    page.formEdited = false;
    sessionStorage.removeItem(CONSENT_KEY);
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
  function act(button, action, fields, timeoutMs) {
    return sendPending(beginPending(button, action, {}), fields, timeoutMs);
  }

  function beginPending(button, action, extra) {
    const pending = Object.assign({
      action, button, waiting: true, sentAtSec: Math.floor(applianceNow() / 1000) - 1, timer: null,
    }, extra);
    endPending();
    page.pending = pending;
    render();
    return pending;
  }

  async function sendPending(pending, fields, timeoutMs) {
    const action = pending.action;
    const stepAtSend = page.step;
    const result = await send("POST", fields, timeoutMs);
    pending.waiting = false;
    if (page.pending !== pending) return null;
    if (result.kind !== "json" || result.value.success !== true) {
      endPending();
      if (result.kind === "json") {
        // A refusal often means that the state changed elsewhere (another
        // tab, the schedule): the status is asked first, and the refusal
        // is explained only when the step it was made in still stands.
        await refresh();
        if (page.conn === "ok" && page.step === stepAtSend) placeRefusal(action, result.value.error_code);
      } else {
        takeFailure(result);
        showNotice(connectionSentence(result), "error", "connection");
      }
      render();
      return null;
    }
    pending.timer = setTimeout(() => {
      if (page.pending !== pending) return;
      endPending();
      showNotice("The appliance took the request, but its status does not show the change yet. " +
        "The page goes on asking.", "info");
      render();
    }, SETTLE_MS);
    pollFastForAWhile();
    refresh();
    return result.value;
  }

  // An action that got no answer tells about the connection as a poll would.
  // The next look comes at the pace for an appliance that does not answer,
  // not after the long wait at rest.
  function takeFailure(result) {
    if (result.kind === "signed-out" || result.kind === "down" || result.kind === "http") {
      takeStatus(result);
      schedulePoll(Date.now());
    }
  }

  async function onPause() {
    if (unavailable(el.pauseButton)) return;
    const action = el.pauseButton.dataset.action;
    clearNotice();
    await act(el.pauseButton, action, { act: "paused", paused: action === "pause" ? "true" : "false" });
  }

  async function onRun() {
    if (unavailable(el.runButton)) return;
    clearNotice();
    await act(el.runButton, "run", { act: "run" });
  }

  function onWayOut() {
    if (unavailable(el.wayOut)) return;
    if (el.wayOut.dataset.action === "folder") {
      el.settings.open = true;
      el.folderInput.focus();
      el.folderInput.select();
    } else {
      openUnlinkDialog(true);
    }
  }

  // ---- Start -------------------------------------------------------------------------------------

  takeArrivedCode();
  el.linkButton.addEventListener("click", onLink);
  el.codeForm.addEventListener("submit", onSubmitCode);
  el.codeInput.addEventListener("input", () => fieldError(el.codeError, el.codeInput, ""));
  el.folderForm.addEventListener("submit", onSaveFolder);
  el.folderForm.addEventListener("input", (event) => {
    page.formEdited = true;
    if (event.target === el.folderInput) fieldError(el.folderError, el.folderInput, "");
    else fieldError(el.modeError, null, "");
    if (page.status !== null) render();
  });
  el.pauseButton.addEventListener("click", onPause);
  el.runButton.addEventListener("click", onRun);
  el.wayOut.addEventListener("click", onWayOut);
  el.unlinkButton.addEventListener("click", onUnlink);
  el.unlinkDialog.addEventListener("close", onUnlinkChosen);
  el.signinButton.addEventListener("click", () => window.location.reload());
  el.browseButton.addEventListener("click", onBrowse);
  el.pickerList.addEventListener("click", onPickerClick);
  el.pickerUp.addEventListener("click", onPickerUp);
  el.pickerChoose.addEventListener("click", onPickerChoose);
  el.pickerCancel.addEventListener("click", () => hidePicker(true));
  el.pickerCrumbs.addEventListener("click", onCrumb);
  el.pickerFilter.addEventListener("input", onPickerFilter);
  el.picker.addEventListener("keydown", onPickerKey);
  el.history.addEventListener("toggle", onHistoryToggle);
  el.logButton.addEventListener("click", onShowLog);
  setInterval(() => {
    if (page.status !== null && page.step === "sync") renderTimes(page.status);
  }, CLOCK_TICK_MS);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && page.conn !== "signed-out") refresh();
  });
  refresh().then(() => {
    if (page.focusCodeSubmit && !el.codeForm.hidden) el.codeSubmit.focus();
  });
})();
