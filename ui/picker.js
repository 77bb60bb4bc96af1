// The folder picker beside the folder field: one level at a time, "/"
// listing the shares and a share's path the folders in it. Every entry is a
// button, so Tab, Enter and a screen reader work the way they do everywhere
// else; the arrow keys move between entries, a letter goes to the next
// name that begins with it, Backspace goes up.
"use strict";

(function () {
  const S = window.VelloraState;

  // Shares of hundreds of folders get a filter; fewer are read at a glance.
  const FILTER_FROM = 20;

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

  // One button in a list item, appended to list.
  function addButton(list, className, text) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = className;
    button.textContent = text;
    item.appendChild(button);
    list.appendChild(item);
    return button;
  }

  // el: the page's elements; net: the app's requests; status(): the status
  // report shown (for the sentence of a refusal); onChoose(path): a folder
  // was chosen, once the picker is closed.
  function create(el, net, status, onChoose) {
    const picker = { path: "/", seq: 0 };

    function items() {
      return Array.from(el.pickerList.querySelectorAll("button"));
    }

    function fill(path, reply) {
      el.pickerList.replaceChildren();
      const names = S.sortNames(Array.isArray(reply.folders) ? reply.folders.filter((n) => typeof n === "string") : []);
      for (const name of names) {
        const button = addButton(el.pickerList, "picker-item", name);
        button.dataset.name = name;
        button.setAttribute("aria-label", (path === "/" ? "Open share " : "Open folder ") + name);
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
      el.pickerFilterRow.hidden = names.length < FILTER_FROM;
      fillCrumbs(path);
    }

    // Every level above, one press away.
    function fillCrumbs(path) {
      const levels = S.crumbs(path).slice(0, -1);
      el.pickerCrumbs.replaceChildren();
      el.pickerCrumbs.hidden = levels.length === 0;
      for (const level of levels) addButton(el.pickerCrumbs, "crumb", level.name).dataset.path = level.path;
    }

    // Shows path; focus then goes to the entry named focusName, else the
    // first entry, else the title, so that the keyboard is never lost.
    async function openAt(path, focusName) {
      picker.seq += 1;
      const seq = picker.seq;
      el.pickerNote.textContent = "Loading…";
      const result = await net.send("GET", { act: "folders", path });
      if (seq !== picker.seq) return;
      if (result.kind !== "json") {
        el.pickerNote.textContent = S.connectionSentence(result);
        return;
      }
      const reply = result.value;
      if (reply.success !== true) {
        el.pickerNote.textContent = S.refusal(reply, "browse", status()).sentence;
        return;
      }
      picker.path = path;
      fill(path, reply);
      el.pickerUp.disabled = path === "/";
      el.pickerChoose.disabled = path === "/";
      el.pickerChoose.textContent = path === "/" ? "Use this folder" : "Use " + path;
      const shown = items();
      const target = shown.find((b) => b.dataset.name === focusName) || shown[0] || el.pickerTitle;
      target.focus();
    }

    function hide(focusBack) {
      picker.seq += 1;
      el.picker.hidden = true;
      el.browseButton.setAttribute("aria-expanded", "false");
      if (focusBack) el.browseButton.focus();
    }

    function onBrowse() {
      if (!el.picker.hidden) {
        hide(true);
        return;
      }
      el.picker.hidden = false;
      el.browseButton.setAttribute("aria-expanded", "true");
      openAt("/", null);
    }

    function onCrumb(event) {
      const button = event.target.closest("button.crumb");
      if (button === null) return;
      // The entry on the way down from there keeps the focus.
      const below = picker.path.slice(button.dataset.path.length).split("/").filter((p) => p !== "")[0] || null;
      openAt(button.dataset.path, below);
    }

    function onFilter() {
      const wanted = el.pickerFilter.value.trim().toLocaleLowerCase();
      let shown = 0;
      for (const button of items()) {
        const match = wanted === "" || button.dataset.name.toLocaleLowerCase().includes(wanted);
        button.parentElement.hidden = !match;
        if (match) shown += 1;
      }
      el.pickerNote.textContent = wanted === "" ? S.plural(shown, "folder") + " in " + picker.path
        : S.plural(shown, "folder") + " in " + picker.path + " match \"" + el.pickerFilter.value.trim() + "\"";
    }

    function onClick(event) {
      const button = event.target.closest("button.picker-item");
      if (button === null) return;
      openAt(joinPath(picker.path, button.dataset.name), null);
    }

    function onUp() {
      if (picker.path === "/") return;
      openAt(parentPath(picker.path), lastName(picker.path));
    }

    function onChooseHere() {
      if (picker.path === "/") return;
      hide(false);
      onChoose(picker.path);
    }

    function onKey(event) {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        hide(true);
        return;
      }
      const shown = items().filter((b) => !b.parentElement.hidden);
      const at = shown.indexOf(document.activeElement);
      if (at < 0) {
        if (event.key === "Backspace" && document.activeElement === el.pickerTitle) onUp();
        return;
      }
      let next = null;
      if (event.key === "ArrowDown") next = shown[Math.min(at + 1, shown.length - 1)];
      else if (event.key === "ArrowUp") next = shown[Math.max(at - 1, 0)];
      else if (event.key === "Home") next = shown[0];
      else if (event.key === "End") next = shown[shown.length - 1];
      else if (event.key === "Backspace") {
        event.preventDefault();
        onUp();
        return;
      } else if (event.key.length === 1 && /\S/.test(event.key) && !event.ctrlKey && !event.metaKey && !event.altKey) {
        next = typeAhead(shown, at, event.key);
      }
      if (next !== null) {
        event.preventDefault();
        next.focus();
      }
    }

    el.browseButton.addEventListener("click", onBrowse);
    el.pickerList.addEventListener("click", onClick);
    el.pickerUp.addEventListener("click", onUp);
    el.pickerChoose.addEventListener("click", onChooseHere);
    el.pickerCancel.addEventListener("click", () => hide(true));
    el.pickerCrumbs.addEventListener("click", onCrumb);
    el.pickerFilter.addEventListener("input", onFilter);
    el.picker.addEventListener("keydown", onKey);
  }

  window.VelloraPicker = { create };
})();
