// Drawing the app page from what the app knows (its `page` object) and
// what state.js makes of it. Nothing here asks the appliance or decides
// what a reply means.
//
// Every value that comes from a reply reaches the page through textContent
// or a DOM property, never as markup: an account name or a folder holding
// "<script>" shows as those characters.
"use strict";

(function () {
  const S = window.VelloraState;

  // A state is read out once it has held this long: a pass that starts and
  // ends between two looks is not announced three times.
  const ANNOUNCE_HOLD_MS = 1500;
  // News goes away by itself after this long.
  const INFO_SHOWN_MS = 6000;
  // The schedule starts a pass at every fifth minute of the clock.
  const SCHEDULE_STEP_MS = 5 * 60 * 1000;
  // The appliance keeps the account's answer for a minute: right after a
  // pass the figures may not count it yet, and the page says so.
  const QUOTA_KEPT_MS = 60000;
  const WAIT_FOR_LAST = "Wait until the last action is done.";

  // The page's elements by id, in camel case ("code-input" is el.codeInput).
  function elements() {
    const el = {};
    for (const node of document.querySelectorAll("[id]")) {
      el[node.id.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = node;
    }
    return el;
  }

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

  // Inside a closed <details> an element still has boxes, but cannot be seen.
  function isShown(node) {
    if (node === null || !node.isConnected || node === document.body) return false;
    return typeof node.checkVisibility === "function" ? node.checkVisibility()
      : node.getClientRects().length > 0;
  }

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

  // page: the app's model (status, statusAt, conn, httpStatus, pending,
  // formEdited); clock: {now(), skewMs()} of the appliance.
  function create(page, clock) {
    const el = elements();
    let noticeAbout = null;  // "connection" or "action": what the notice shown is about
    let noticeTimer = null;
    let announced = null;    // the last state read out
    let announceTimer = null;

    function announce(sentence) {
      // The same words again are still news: empty the region first.
      el.announce.textContent = "";
      setTimeout(() => { el.announce.textContent = sentence; }, 50);
    }

    // A notice goes when what it says stops being true: one about the
    // connection when the appliance answers, one about an action when the
    // step changes or the next action is sent; news goes away by itself.
    function showNotice(sentence, kind, about) {
      clearTimeout(noticeTimer);
      noticeAbout = about || "action";
      el.notice.textContent = sentence;
      el.notice.className = kind === "info" ? "notice info" : "notice";
      el.notice.setAttribute("role", kind === "info" ? "status" : "alert");
      el.notice.hidden = false;
      if (kind === "info") noticeTimer = setTimeout(clearNotice, INFO_SHOWN_MS);
    }

    function clearNotice() {
      clearTimeout(noticeTimer);
      noticeAbout = null;
      el.notice.hidden = true;
      el.notice.textContent = "";
    }

    // The notice goes only if it is about this.
    function dropNotice(about) {
      if (noticeAbout === about) clearNotice();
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

    // A refusal's sentence where it belongs: at the field it is about
    // (state.js refusal), else in the notice.
    function placeRefusal(refusal) {
      if (refusal.at === "mode") modeErrorFocus(refusal.sentence);
      else if (refusal.at === "folder") fieldErrorFocus(el.folderError, el.folderInput, refusal.sentence);
      else if (refusal.at === "code") fieldErrorFocus(el.codeError, el.codeInput, refusal.sentence);
      else showNotice(refusal.sentence);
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

    // Why a control of this action may not act now, or null.
    function blockedFor(action) {
      return S.blockedReason(page.conn) ||
        (page.pending !== null && page.pending.action !== action ? WAIT_FOR_LAST : null);
    }

    // While a request has waited long, a note says that the appliance is
    // slow, and goes when it is answered.
    function slowNote(slow) {
      const shown = slow && !S.connection(page.conn).quiet;
      const sentence = shown ? "The appliance is slow to answer. The page waits for it." : "";
      if (el.slowNote.textContent !== sentence) el.slowNote.textContent = sentence;
      show(el.slowNote, shown);
    }

    function reach() {
      show(el.reach, !S.connection(page.conn).reachable);
      el.reachTitle.textContent = S.connectionTitle(page.conn, page.httpStatus);
      el.reachText.textContent = S.reachText(page.conn, page.status !== null ? clockText(page.statusAt) : null);
      show(el.reachText, el.reachText.textContent !== "");
      show(el.signinButton, S.connection(page.conn).signIn === true);
    }

    const STEP_SECTIONS = { link: "linkStep", folder: "folderStep", sync: "sync" };
    const STEP_HEADINGS = { link: "linkTitle", folder: "folderTitle", sync: "stateHeadline" };

    // The step's own section (none before the first report); one form
    // serves the second step and the "Folder and direction" part after it.
    function steps(step) {
      for (const [name, id] of Object.entries(STEP_SECTIONS)) show(el[id], step === name);
      show(el.account, step !== null && step !== "link");
      if (step === null) return;
      const home = step === "sync" ? el.settingsHome : el.folderHome;
      if (el.folderForm.parentElement !== home) home.appendChild(el.folderForm);
    }

    // The control used may have gone with the step it belonged to: the
    // focus goes to the new step's heading rather than to the page body.
    function focusStep(step, hadFocus) {
      if (document.activeElement !== hadFocus || !isShown(hadFocus)) el[STEP_HEADINGS[step]].focus();
    }

    // url: the consent page's address; consentOpened: the field for the
    // code appears once it has been opened.
    function link(url, consentOpened) {
      const blocked = S.blockedReason(page.conn) ||
        (url === "" ? "The appliance gave no address of the provider's consent page." : null) ||
        (page.pending !== null ? WAIT_FOR_LAST : null);
      setAvailable(el.linkButton, el.linkReason, blocked);
      showReason(el.linkReason, blocked);
      show(el.codeForm, consentOpened || el.codeInput.value !== "");
      busyOrAvailable(el.codeSubmit, "token", S.actionLabel("token"), blockedFor("token"), el.codeError);
      // The next step is the primary one: once a code stands in the field and
      // was not refused, linking with it; otherwise getting one.
      const codeReady = !el.codeForm.hidden && el.codeInput.value.trim() !== "" && el.codeError.hidden;
      el.codeSubmit.classList.toggle("primary", codeReady);
      el.linkButton.classList.toggle("primary", !codeReady);
    }

    function chosenMode() {
      const checked = el.folderForm.querySelector('input[name="sync"]:checked');
      return checked ? checked.value : "";
    }

    function formValues() {
      return { folder: el.folderInput.value.trim(), sync: chosenMode() };
    }

    // The form shows the stored choice until the user edits it.
    function folderForm(status, step) {
      if (!page.formEdited) {
        el.folderInput.value = status.folder;
        if (S.MODES.includes(status.sync)) {
          el.folderForm.querySelector('input[name="sync"][value="' + status.sync + '"]').checked = true;
        }
      }
      const first = step !== "sync";
      const unchanged = !first && !S.formChanged(status, formValues());
      const reason = blockedFor("folder") ||
        (unchanged && page.pending === null ? "Nothing to save: this is the folder and direction in use." : null);
      busyOrAvailable(el.folderSave, "folder", first ? "Start syncing" : "Save changes", reason, el.folderReason);
      showReason(el.folderReason, isBusy(el.folderSave) ? null : reason);
    }

    function announceState(view) {
      const said = S.announcement(announced, view);
      clearTimeout(announceTimer);
      if (said === null) return;
      announceTimer = setTimeout(() => {
        announced = view;
        announce(said);
      }, ANNOUNCE_HOLD_MS);
    }

    function progress(view) {
      show(el.progress, view.progress !== null);
      if (view.progress === null) return;
      const { done, total } = view.progress;
      el.progressFill.style.width = (total > 0 ? Math.min(100, (done / total) * 100) : 0) + "%";
      el.progressBar.setAttribute("aria-valuemax", String(total));
      el.progressBar.setAttribute("aria-valuenow", String(done));
      el.progressBar.setAttribute("aria-valuetext", total > 0 ? done + " of " + S.plural(total, "file") : "Checking for changes");
    }

    // The state at the centre, with the actions under it.
    function state(status, view) {
      el.state.dataset.kind = view.kind;
      el.state.dataset.tone = view.tone;
      el.stateHeadline.textContent = view.headline;
      el.stateDetail.textContent = view.detail;
      show(el.stateDetail, view.detail !== "");

      const words = typeof status.last_error === "string" ? status.last_error : "";
      el.engineWordsText.textContent = view.engineWords ? words : "";
      show(el.engineWords, view.engineWords && words !== "");
      progress(view);

      const stale = !S.connection(page.conn).reachable;
      el.asOf.textContent = stale ? "As of " + clockText(page.statusAt) + "." : "";
      show(el.asOf, stale);

      const blocked = S.blockedReason(page.conn);
      // Pause or Resume: one toggle, whose label follows the stored setting;
      // while one of them is awaited, it stands as sent.
      const toggling = page.pending !== null && (page.pending.action === "pause" || page.pending.action === "resume");
      const toggle = toggling ? page.pending.action : view.primary;
      show(el.pauseButton, toggle !== null);
      if (toggle !== null) {
        busyOrAvailable(el.pauseButton, toggle, S.actionLabel(toggle), blockedFor(toggle), el.actionReason);
        el.pauseButton.dataset.action = toggle;
      }

      show(el.wayOut, view.wayOut !== null);
      if (view.wayOut !== null) {
        el.wayOut.textContent = view.wayOutLabel;
        el.wayOut.dataset.action = view.wayOut;
        // With no toggle beside it, the way out is the one thing to do.
        el.wayOut.classList.toggle("primary", toggle === null);
        setAvailable(el.wayOut, el.actionReason, blockedFor(""));
      }

      // Sync now stays in its place while a pass runs, so that the focus of
      // whoever used it stays too; the state beside it says why it waits.
      show(el.runButton, view.runNow || (status.paused !== true && view.primary === "pause"));
      busyOrAvailable(el.runButton, "run", S.actionLabel("run"), blockedFor("run") ||
        (view.runNow ? null : view.headline + "."), el.actionReason);
      if (!view.runNow && !blocked && !isBusy(el.runButton)) {
        el.runButton.setAttribute("aria-describedby", "state-headline");
      }
      showReason(el.actionReason, blocked);

      el.folderState.textContent = "Folder " + status.folder + (status.sync !== "" ? ", direction " + status.sync : "");
      times(status);
    }

    // The lines about time change with the clock as well as with each reply.
    function times(status) {
      const lastSec = Number.isInteger(status.last_time) ? status.last_time : null;
      const now = clock.now();
      el.lastSync.removeAttribute("title");
      if (lastSec === null) {
        el.lastSync.textContent = "";
      } else {
        el.lastSync.textContent = S.lastPassText(status, agoText(now - lastSec * 1000));
        el.lastSync.title = new Date(lastSec * 1000 - clock.skewMs()).toLocaleString();
      }
      show(el.lastSync, lastSec !== null);
      if (status.paused === true || S.adminAccount(status)) {
        el.nextPass.textContent = status.paused === true ? "No pass is scheduled while sync is paused." : "";
      } else {
        const next = (Math.floor(now / SCHEDULE_STEP_MS) + 1) * SCHEDULE_STEP_MS;
        el.nextPass.textContent = "Next scheduled pass at " + clockText(next - clock.skewMs()) + " (" +
          inText(next - now) + ").";
      }
    }

    function quotaLag(status) {
      if (!Number.isInteger(status.last_time)) return "";
      const since = clock.now() - status.last_time * 1000;
      return since >= 0 && since < QUOTA_KEPT_MS ? " (as of before the last pass; counted again within a minute)" : "";
    }

    function quota(status) {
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

    function account(status) {
      if (status.token === "true") {
        el.accountState.textContent = "Linked to " + String(status.name);
        quota(status);
      } else {
        el.accountState.textContent = "Linked, but the account cannot be reached.";
        show(el.quota, false);
      }
      busyOrAvailable(el.unlinkButton, "unlink", S.actionLabel("unlink"), blockedFor("unlink"));
    }

    // Recent passes: asked for, a sentence instead of the list, or the list.
    function historyLoading() {
      el.historyNote.textContent = "Loading…";
      show(el.historyNote, true);
      // A log shown before belongs to the list before: it is asked for again.
      show(el.logText, false);
      show(el.logNote, false);
      el.historyList.setAttribute("aria-busy", "true");
    }

    function historyNote(sentence) {
      el.historyList.removeAttribute("aria-busy");
      el.historyNote.textContent = sentence;
    }

    function history(items) {
      el.historyList.removeAttribute("aria-busy");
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

    // The newest run log, or a note in its place ("" for none).
    function logLoading() {
      el.logNote.textContent = "Loading…";
      show(el.logNote, true);
    }

    function log(note, text) {
      el.logNote.textContent = note;
      show(el.logNote, note !== "");
      el.logBody.textContent = note === "" ? text : "";
      show(el.logText, note === "");
    }

    function unlinkDialog(toRelink) {
      show(el.unlinkExtra, toRelink);
      el.unlinkDialog.returnValue = "";
      el.unlinkDialog.showModal();
    }

    return {
      el, announce, showNotice, clearNotice, dropNotice, fieldError, fieldErrorFocus, placeRefusal,
      unavailable, slowNote, reach, steps, focusStep, link, formValues, folderForm, announceState,
      state, times, account, historyLoading, historyNote, history, logLoading, log, unlinkDialog,
      stampText,
    };
  }

  window.VelloraRender = { create };
})();
