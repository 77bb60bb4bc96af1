// Stand-in consent page of the demo's cloud drive. It answers an OAuth 2.0
// authorization request the way a provider does: after consent it sends the
// browser back to redirect_uri with a code and the request's state. The
// code is one that the stand-in engine accepts: "vellora-" and the account.
"use strict";

(function () {
  const query = new URLSearchParams(window.location.search);
  const form = document.getElementById("consent");
  const account = document.getElementById("account");

  function problem(text) {
    const p = document.getElementById("problem");
    p.textContent = text;
    p.hidden = false;
  }

  // A provider sends codes only to an address registered for the client;
  // the stand-in's registration is its own origin.
  function redirectTarget() {
    const given = query.get("redirect_uri");
    if (given === null || given === "") return null;
    let target;
    try {
      target = new URL(given);
    } catch (_) {
      return null;
    }
    return target.origin === window.location.origin ? target : null;
  }

  // The request's state goes back exactly as it came, as a provider does:
  // the app page finds in it the random value it added before sending the
  // browser here. A request without one gets none back.
  function sendBack(target, fields) {
    for (const [name, value] of Object.entries(fields)) target.searchParams.set(name, value);
    if (query.has("state")) target.searchParams.set("state", query.get("state"));
    window.location.assign(target.href);
  }

  const target = redirectTarget();
  if (query.get("response_type") !== "code") {
    problem("This request asks for no authorization code.");
    return;
  }
  if (target === null) {
    problem("This request names no redirect address registered for the client.");
    return;
  }

  document.getElementById("client").textContent = query.get("client_id") || "An app";
  const scopes = document.getElementById("scopes");
  for (const scope of (query.get("scope") || "").split(/[ +]+/)) {
    if (scope === "") continue;
    const item = document.createElement("li");
    item.textContent = scope;
    scopes.appendChild(item);
  }
  form.hidden = false;

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!account.checkValidity()) {
      account.reportValidity();
      return;
    }
    sendBack(target, { code: "vellora-" + account.value });
  });
  document.getElementById("deny").addEventListener("click", () => {
    sendBack(target, { error: "access_denied" });
  });
})();
