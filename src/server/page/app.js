"use strict";
// The setup page: renders the state the program reports, sends the user's actions, and follows
// an installation by polling while the program says it is busy.

(function () {
  const DIRECTORY_TOOL = "corvane-tools";
  const DIRECTORY_TITLE = "Corvane Tools";
  const PROMPT = "@Corvane Tools Show my tools and help me choose one.";
  const POLL_INTERVAL_MS = 1300;
  const FINISHED = "Setup finished. Review each result, then open a fresh local desktop chat.";
  const CLOSED = "Setup is closed. You can close this tab. Your installed tools remain available.";

  const STATE_LABELS = {
    available: "Included · not installed",
    installed: "Installed",
    disabled: "Disabled · preserved",
    newer: "Newer version · preserved",
    update: "Update available",
    legacy: "Legacy identity · review needed",
    conflict: "Version needs review",
    "host-missing": "Desktop host unavailable",
  };
  const EVENT_LABELS = { working: "In progress", complete: "Done", failed: "Failed" };
  const NUMBER_WORDS = ["none", "one", "two", "three", "four", "five", "six", "seven", "eight",
    "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty"];

  let snapshot = null;      // the last state answer
  let cardsBuilt = false;
  let polling = false;
  let installing = false;   // an install request is on its way
  let revealResults = false;
  let shownEvents = "";     // the results list as last rendered, to leave it alone when unchanged
  const names = new Map();  // tool id -> display name, for the tools that have a card
  const probing = new Set(); // tool ids whose connection check is on its way

  const byId = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const isBusy = () => Boolean(snapshot && snapshot.busy === true);
  const hostError = () => (snapshot && typeof snapshot.hostError === "string" ? snapshot.hostError : "");
  const errorText = (error) => (error && error.message ? error.message : String(error));

  // GET without a body (never cached), POST with a JSON body. The answer is always read as JSON;
  // a status outside 200-299 becomes an error with the answer's "error" text.
  async function api(route, body) {
    const options = body === undefined
      ? { cache: "no-store" }
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    const answer = await fetch(route, options);
    const data = await answer.json();
    if (!answer.ok) {
      throw new Error(data && typeof data.error === "string" ? data.error : "Setup request failed");
    }
    return data;
  }

  function showMessage(text, isError) {
    const message = byId("message");
    message.hidden = false;
    message.textContent = text;
    message.classList.toggle("error", Boolean(isError));
  }

  function checkboxes() {
    return Array.from(byId("tools").querySelectorAll("input[type=checkbox][data-id]"));
  }

  function selection() {
    return checkboxes().filter((box) => box.checked).map((box) => box.dataset.id);
  }

  function stateLabel(tool) {
    const state = typeof tool.state === "string" ? tool.state : String(tool.state);
    let label = Object.prototype.hasOwnProperty.call(STATE_LABELS, state) ? STATE_LABELS[state] : state;
    const installed = tool.installedVersion;
    if (installed !== null && installed !== undefined && installed !== tool.version) {
      label += " · v" + installed;
    }
    return label;
  }

  function canCheckConnection(tool) {
    return !isBusy() && (tool.state === "installed" || tool.state === "newer");
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function buildCard(tool) {
    const id = String(tool.id);
    const name = String(tool.name);
    const card = element("article", "tool");
    card.dataset.tool = id;
    const nameId = "tool-name-" + id;
    card.setAttribute("aria-labelledby", nameId);

    const label = element("label", "tool-choice");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.dataset.id = id;
    box.checked = tool.excluded !== true;
    box.addEventListener("change", recount);
    const title = element("span", "tool-name", name);
    title.id = nameId;
    label.append(box, title);

    const meta = element("div", "meta");
    const status = element("span", "status");
    const check = element("button", "quiet check", "Check connection");
    check.type = "button";
    check.setAttribute("aria-label", "Check connection for " + name);
    check.addEventListener("click", () => checkConnection(id, check, status));
    meta.append(element("span", "version", "v" + tool.version), status, check);

    card.append(label, element("p", "purpose", tool.purpose), element("p", "example", tool.prompt), meta);
    return card;
  }

  function buildCards(tools) {
    const list = byId("tools");
    for (const tool of tools) {
      if (tool.id === DIRECTORY_TOOL) continue;
      names.set(String(tool.id), String(tool.name));
      list.append(buildCard(tool));
    }
    const total = names.size;
    byId("tool-total").textContent = total < NUMBER_WORDS.length ? NUMBER_WORDS[total] : String(total);
  }

  function cardFor(id) {
    return Array.from(byId("tools").children).find((card) => card.dataset.tool === id) || null;
  }

  function renderEvents(events) {
    // A tool's progress messages show until its final event arrives; then only the final one.
    const finished = new Set(events.filter((event) => event.status !== "working").map((event) => event.id));
    const shown = events.filter((event) => event.status !== "working" || !finished.has(event.id));
    const section = byId("progress-section");
    section.hidden = events.length === 0;
    const list = byId("progress");
    const key = JSON.stringify(shown.map((event) => [event.id, event.status, event.message]));
    if (key === shownEvents) return;
    shownEvents = key;
    list.replaceChildren(...shown.map((event) => {
      const id = String(event.id);
      const status = String(event.status);
      const row = element("li", "event " + status);
      const head = element("div", "event-head");
      head.append(element("span", "event-title", names.has(id) ? names.get(id) : DIRECTORY_TITLE));
      head.append(element("span", "event-state", EVENT_LABELS[status] || status));
      row.append(head, element("p", "event-message", event.message));
      return row;
    }));
  }

  function render(state) {
    snapshot = state;
    const busy = isBusy();
    byId("recovery").hidden = !(state.interruptedLock === true && !busy);

    const checked = new Set(selection());

    const problem = hostError();
    byId("host-error").textContent = problem;
    byId("host-error").hidden = problem === "";

    const tools = Array.isArray(state.tools) ? state.tools : [];
    if (!cardsBuilt) {
      buildCards(tools);
      cardsBuilt = true;
    } else {
      for (const box of checkboxes()) box.checked = checked.has(box.dataset.id);
    }

    for (const tool of tools) {
      const card = cardFor(String(tool.id));
      if (!card) continue;
      const status = card.querySelector(".status");
      const probeRunning = probing.has(String(tool.id));
      if (!status.classList.contains("responding") && !probeRunning) {
        status.textContent = stateLabel(tool);
        status.className = "status " + tool.state;
      }
      card.querySelector("input[type=checkbox]").disabled = busy;
      card.querySelector("button.check").disabled = probeRunning || !canCheckConnection(tool);
    }

    byId("storage").textContent = "Setup package copies, exclusions and receipts: " + state.dataPath;

    for (const id of ["close", "all", "none"]) byId(id).disabled = busy;

    const events = state.job && Array.isArray(state.job.events) ? state.job.events : [];
    renderEvents(events);
    if (revealResults && events.length > 0) {
      revealResults = false;
      byId("progress-section").scrollIntoView({ block: "nearest" });
    }

    recount();

    if (busy && !polling) pollWhileBusy();
  }

  function recount() {
    const chosen = selection();
    const total = checkboxes().length;
    byId("selected-count").textContent = chosen.length + " of " + total + " tools selected";
    const install = byId("install");
    if (isBusy()) install.textContent = "Installing…";
    else install.textContent = chosen.length > 0 ? "Install selected" : "Install directory only";
    install.disabled = installing || isBusy() || hostError() !== "";
  }

  async function refresh() {
    try {
      render(await api("state"));
    } catch (error) {
      showMessage(errorText(error), true);
    }
  }

  async function pollWhileBusy() {
    polling = true;
    // One request at a time: the next wait starts after the previous answer. A failed refresh
    // leaves the snapshot busy, so the loop simply tries again.
    while (isBusy()) {
      await sleep(POLL_INTERVAL_MS);
      await refresh();
    }
    polling = false;
    showMessage(FINISHED, false);
  }

  async function install() {
    const ids = selection();
    installing = true;
    byId("install").disabled = true;
    try {
      await api("install", { ids: ids });
    } catch (error) {
      installing = false;
      showMessage(errorText(error), true);
      recount();
      return;
    }
    installing = false;
    byId("message").hidden = true;
    snapshot = Object.assign({}, snapshot, { busy: true });
    revealResults = true;
    recount();
    await refresh();
    if (!polling) pollWhileBusy();
  }

  function timeOfDay(seconds) {
    const when = typeof seconds === "number" ? new Date(seconds * 1000) : new Date();
    return when.toLocaleTimeString();
  }

  async function checkConnection(id, button, status) {
    button.disabled = true;
    probing.add(id);
    // The check starts the tool's own server and can take a while: say so until it answers.
    const name = names.get(id) || id;
    button.textContent = "Checking…";
    button.setAttribute("aria-label", "Checking connection for " + name);
    status.textContent = "Checking connection…";
    status.className = "status checking";
    let responded = false;
    try {
      const answer = await api("probe", { id: id });
      responded = true;
      status.textContent = "Server responds · " + timeOfDay(answer.checkedAt);
      status.className = "status responding";
      showMessage(answer.message, false);
    } catch (error) {
      showMessage(errorText(error), true);
    } finally {
      probing.delete(id);
      button.textContent = "Check connection";
      button.setAttribute("aria-label", "Check connection for " + name);
      const tool = snapshot && Array.isArray(snapshot.tools)
        ? snapshot.tools.find((entry) => String(entry.id) === id) : null;
      if (!responded && tool) {
        status.textContent = stateLabel(tool);
        status.className = "status " + tool.state;
      }
      button.disabled = tool ? !canCheckConnection(tool) : isBusy();
    }
  }

  async function copyPrompt() {
    try {
      await navigator.clipboard.writeText(PROMPT);
      byId("copy").textContent = "Copied";
    } catch (error) {
      const range = document.createRange();
      range.selectNodeContents(byId("prompt-text"));
      const chosen = window.getSelection();
      chosen.removeAllRanges();
      chosen.addRange(range);
      showMessage("Select and copy the prompt above.", false);
    }
  }

  // The support report is plain text, read fresh each time; when the clipboard refuses, the text
  // is offered in a selectable block instead.
  async function copySupportDetails() {
    const status = byId("report-status");
    status.textContent = "";
    let text;
    try {
      const answer = await fetch("report", { cache: "no-store" });
      if (!answer.ok) throw new Error("Support details are unavailable.");
      text = await answer.text();
    } catch (error) {
      status.textContent = errorText(error);
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      status.textContent = "Copied.";
    } catch (error) {
      let block = byId("report-text");
      if (!block) {
        block = element("pre", "small");
        block.id = "report-text";
        block.tabIndex = 0;
        byId("copy-report").parentElement.after(block);
      }
      block.textContent = text;
      const range = document.createRange();
      range.selectNodeContents(block);
      const chosen = window.getSelection();
      chosen.removeAllRanges();
      chosen.addRange(range);
      status.textContent = "Select and copy the details below.";
    }
  }

  async function recover() {
    const button = byId("recover");
    button.disabled = true;
    try {
      const answer = await api("recover", {});
      showMessage(answer.message, false);
      await refresh();
    } catch (error) {
      showMessage(errorText(error), true);
    } finally {
      button.disabled = false;
    }
  }

  async function closeSetup() {
    try {
      await api("stop", {});
    } catch (error) {
      showMessage(errorText(error), true);
      return;
    }
    const closed = element("p", "closed", CLOSED);
    closed.tabIndex = -1;
    document.body.replaceChildren(closed);
    closed.focus();
  }

  function setAll(checked) {
    for (const box of checkboxes()) box.checked = checked;
    recount();
  }

  byId("all").addEventListener("click", () => setAll(true));
  byId("none").addEventListener("click", () => setAll(false));
  byId("refresh").addEventListener("click", refresh);
  byId("install").addEventListener("click", install);
  byId("copy").addEventListener("click", copyPrompt);
  byId("recover").addEventListener("click", recover);
  byId("copy-report").addEventListener("click", copySupportDetails);
  byId("close").addEventListener("click", closeSetup);

  refresh();
})();
