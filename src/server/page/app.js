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
  const STOPPED = "Setup has stopped, so this page can no longer follow it. Start setup again from the kit " +
    "folder to continue. Nothing is lost: the receipt and records are saved on this computer.";
  // A poll that cannot reach the program can be a connection dropped under load; this many in a
  // row mean the program has ended.
  const UNREACHABLE_POLLS = 3;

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

  let snapshot = null;      // the last state answer; null until the first one arrives
  let cardsBuilt = false;
  let polling = false;
  let installing = false;   // an install or removal request is on its way
  let stopped = false;      // the program no longer answers: every action is off
  let shownEvents = "";     // the results list as last rendered, to leave it alone when unchanged
  const names = new Map();  // tool id -> display name, for the tools that have a card
  const probing = new Set(); // tool ids whose connection check is on its way

  const byId = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const isBusy = () => Boolean(snapshot && snapshot.busy === true);
  const hostError = () => (snapshot && typeof snapshot.hostError === "string" ? snapshot.hostError : "");
  const errorText = (error) => (error && error.message ? error.message : String(error));

  // The program did not answer at all (no connection): said in plain words, not the browser's
  // network error text.
  class Unreachable extends Error {
    constructor() { super(STOPPED); }
  }

  // GET without a body (never cached), POST with a JSON body. The answer is always read as JSON;
  // a status outside 200-299 becomes an error with the answer's "error" text.
  async function api(route, body) {
    const options = body === undefined
      ? { cache: "no-store" }
      : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    let answer;
    try {
      answer = await fetch(route, options);
    } catch (error) {
      throw new Unreachable();
    }
    const data = await answer.json();
    if (!answer.ok) {
      throw new Error(data && typeof data.error === "string" && data.error !== "" ? data.error : "Setup request failed");
    }
    return data;
  }

  // Writes a text only when it differs, so live regions announce changes, not repeats.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function showMessage(text, isError) {
    const message = byId("message");
    message.hidden = false;
    message.textContent = text;
    message.classList.toggle("error", Boolean(isError));
  }

  // Scrolls the least needed to show `node` whole. A node above the install bar must also clear
  // the bar, which sticks to the bottom of the window over whatever lies behind it.
  function reveal(node) {
    const bar = document.querySelector(".install-bar");
    const barFollows = node.compareDocumentPosition(bar) & Node.DOCUMENT_POSITION_FOLLOWING;
    const limit = window.innerHeight - (barFollows ? bar.offsetHeight : 0) - 12;
    const rect = node.getBoundingClientRect();
    if (rect.bottom > limit) window.scrollBy({ top: Math.min(rect.bottom - limit, Math.max(rect.top - 12, 0)) });
    else if (rect.top < 12) window.scrollBy({ top: rect.top - 12 });
  }

  // The answer to something the user just did: shown where they are looking, and focused so a
  // screen reader reads it.
  function announce(text, isError) {
    showMessage(text, isError);
    const message = byId("message");
    reveal(message);
    message.focus({ preventScroll: true });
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

  // A tool the host has in some version can be removed.
  function canRemove(tool) {
    return ["installed", "newer", "disabled", "update", "conflict"].includes(tool.state);
  }

  const isRemoval = () => Boolean(snapshot && snapshot.job && snapshot.job.kind === "remove");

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
    meta.append(element("span", "version", "v" + tool.version), status);
    // The outcome of this card's last connection check; kept in the page (empty) so that a
    // screen reader hears it when it is written.
    const checkNote = element("p", "card-note check-note");
    checkNote.setAttribute("role", "status");
    // A tool without a local server has nothing to check, so no button.
    if (tool.hasServer !== false) {
      const check = element("button", "quiet check", "Check connection");
      check.type = "button";
      check.setAttribute("aria-label", "Check connection for " + name);
      check.addEventListener("click", () => checkConnection(id, check, status, checkNote));
      meta.append(check);
    }
    const remove = element("button", "quiet remove", "Remove");
    remove.type = "button";
    remove.setAttribute("aria-label", "Remove " + name);
    remove.hidden = true;
    remove.addEventListener("click", () => confirmRemoval(id, remove));
    meta.append(remove);

    // The failure of this tool in the last installation, from the job's events.
    const jobNote = element("p", "card-note job-note error");
    jobNote.hidden = true;

    card.append(label, element("p", "purpose", tool.purpose), element("p", "example", tool.prompt), meta,
      jobNote, checkNote);
    return card;
  }

  function buildCards(tools) {
    const list = byId("tools");
    list.replaceChildren();
    list.removeAttribute("aria-busy");
    for (const tool of tools) {
      if (tool.id === DIRECTORY_TOOL) continue;
      names.set(String(tool.id), String(tool.name));
      list.append(buildCard(tool));
    }
    const total = names.size;
    const word = total < NUMBER_WORDS.length ? NUMBER_WORDS[total] : String(total);
    byId("tool-total").textContent = total === 1 ? "the one tool" : total === 2 ? "both" : "all " + word;
  }

  function cardFor(id) {
    return Array.from(byId("tools").children).find((card) => card.dataset.tool === id) || null;
  }

  // A tool's progress messages show until its final event arrives; then only the final one.
  function shownEventsOf(events) {
    const finished = new Set(events.filter((event) => event.status !== "working").map((event) => event.id));
    return events.filter((event) => event.status !== "working" || !finished.has(event.id));
  }

  function jobEvents() {
    return snapshot && snapshot.job && Array.isArray(snapshot.job.events) ? snapshot.job.events : [];
  }

  function renderEvents(events) {
    const shown = shownEventsOf(events);
    const section = byId("progress-section");
    // While a job runs the section stays in view even before its first event.
    section.hidden = events.length === 0 && !isBusy();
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

    const events = jobEvents();
    // The last failure of each tool in this job; a later success of the same tool clears it.
    const failures = new Map();
    for (const event of events) {
      if (event.status === "failed") failures.set(String(event.id), String(event.message));
      else if (event.status === "complete") failures.delete(String(event.id));
    }

    for (const tool of tools) {
      const card = cardFor(String(tool.id));
      if (!card) continue;
      const status = card.querySelector(".status");
      const probeRunning = probing.has(String(tool.id));
      if (!status.classList.contains("responding") && !probeRunning) {
        setText(status, stateLabel(tool));
        status.className = "status " + tool.state;
      }
      const failure = failures.get(String(tool.id));
      const jobNote = card.querySelector(".job-note");
      card.classList.toggle("failed", failure !== undefined);
      jobNote.hidden = failure === undefined;
      const message = jobNote.querySelector(".note-message");
      if (failure !== undefined && (!message || message.textContent !== failure)) {
        jobNote.replaceChildren(element("span", "note-label", EVENT_LABELS.failed + ": "),
          element("span", "note-message", failure));
      } else if (failure === undefined && jobNote.firstChild) {
        jobNote.replaceChildren();
      }
    }

    setText(byId("storage"), "Setup package copies, exclusions and receipts: " + state.dataPath);

    renderEvents(events);

    recount();

    if (busy && !polling) pollWhileBusy();
  }

  // The count, the install button and which controls can be used, from the last snapshot and
  // what the page is doing. Nothing can be chosen or installed before the first snapshot.
  function recount() {
    const chosen = selection();
    const total = checkboxes().length;
    if (cardsBuilt) {
      setText(byId("selected-count"), chosen.length + " of " + total + (total === 1 ? " tool" : " tools") + " selected");
    }
    const busy = isBusy() && !stopped;
    const install = byId("install");
    if (busy) setText(install, isRemoval() ? "Removing…" : "Installing…");
    else setText(install, chosen.length > 0 ? "Install selected" : "Install directory only");
    const ready = snapshot !== null && !stopped;
    install.disabled = !ready || installing || busy || hostError() !== "";
    for (const id of ["close", "all", "none"]) byId(id).disabled = !ready || busy;
    if (stopped) byId("recover").disabled = true;

    const tools = snapshot && Array.isArray(snapshot.tools) ? snapshot.tools : [];
    for (const tool of tools) {
      const card = cardFor(String(tool.id));
      if (!card) continue;
      card.querySelector("input[type=checkbox]").disabled = !ready || busy;
      // A running check keeps its button focusable (it refuses clicks meanwhile instead).
      const check = card.querySelector("button.check");
      if (check && !probing.has(String(tool.id))) check.disabled = stopped || !canCheckConnection(tool);
      const remove = card.querySelector("button.remove");
      remove.hidden = !canRemove(tool);
      remove.disabled = !ready || busy || installing || hostError() !== "";
    }
  }

  // Shows a failed call: before the first snapshot in the tool area, which says it is loading,
  // afterwards as the page's message.
  function showFailure(error) {
    if (!cardsBuilt) {
      const loading = byId("tools-loading");
      if (loading) {
        loading.textContent = errorText(error);
        loading.className = "tools-loading notice error";
        return;
      }
    }
    showMessage(errorText(error), true);
  }

  async function refresh() {
    try {
      render(await api("state"));
    } catch (error) {
      showFailure(error);
    }
  }

  // The program has ended: no more polling, nothing more to press, and the page says so.
  function stop() {
    stopped = true;
    recount();
    // Rows still in progress will not move on: they say so instead of promising more.
    for (const row of byId("progress").querySelectorAll("li.working")) {
      row.className = "event stopped";
      row.querySelector(".event-state").textContent = "Stopped";
    }
    announce(STOPPED, true);
  }

  // The results' closing lines: the finish sentence and how many tools ended which way.
  function showFinish() {
    const shown = shownEventsOf(jobEvents());
    const tools = shown.filter((event) => String(event.id) !== "setup");
    const done = tools.filter((event) => event.status === "complete").length;
    const failed = tools.filter((event) => event.status === "failed").length;
    const anyFailed = shown.some((event) => event.status === "failed");
    const finish = byId("finish");
    const outcome = isRemoval() ? " removed or not present, " : " installed or already present, ";
    const count = element("p", "finish-count", done + outcome + (failed === 0 ? "none" : failed) + " failed");
    finish.replaceChildren(element("p", "finish-sentence", FINISHED), count);
    finish.className = "finish notice" + (anyFailed ? " error" : "");
  }

  function clearFinish() {
    const finish = byId("finish");
    finish.replaceChildren();
    finish.className = "finish";
  }

  async function pollWhileBusy() {
    polling = true;
    // One request at a time: the next wait starts after the previous answer. A failed request
    // leaves the snapshot busy, so the loop tries again, unless the program is gone.
    let unreachable = 0;
    while (isBusy() && !stopped) {
      await sleep(POLL_INTERVAL_MS);
      try {
        render(await api("state"));
        unreachable = 0;
      } catch (error) {
        if (!(error instanceof Unreachable)) {
          unreachable = 0;
          showMessage(errorText(error), true);
        } else if (++unreachable >= UNREACHABLE_POLLS) {
          stop();
        }
      }
    }
    polling = false;
    if (stopped) return;
    // A message left from a failed poll is over now.
    byId("message").hidden = true;
    showFinish();
  }

  async function install() {
    await startJob("install", selection());
  }

  // Asks in the page's dialog before anything is removed; the focus returns to the card's button
  // when the user cancels.
  function confirmRemoval(id, button) {
    if (button.disabled) return;
    const dialog = byId("remove-dialog");
    const name = names.get(id) || id;
    setText(byId("remove-title"), "Remove " + name + "?");
    setText(byId("remove-what"), "Setup removes " + name + " from your desktop host, with its registration and " +
      "this setup’s package copy of it.");
    dialog.returnValue = "";
    dialog.onclose = () => {
      if (dialog.returnValue === "remove") startJob("remove", [id]);
      else button.focus();
    };
    dialog.showModal();
  }

  // Sends the install or removal and follows the job the program starts.
  async function startJob(route, ids) {
    installing = true;
    recount();
    try {
      await api(route, { ids: ids });
    } catch (error) {
      installing = false;
      recount();
      announce(errorText(error), true);
      // Refused because a job already runs (started elsewhere): follow it.
      if (!(error instanceof Unreachable)) refresh();
      return;
    }
    installing = false;
    byId("message").hidden = true;
    clearFinish();
    snapshot = Object.assign({}, snapshot, { busy: true, job: { kind: route, events: [] } });
    recount();
    // Keyboard and screen reader users continue at the results, which the run fills.
    const section = byId("progress-section");
    section.hidden = false;
    byId("progress-title").focus({ preventScroll: true });
    section.scrollIntoView({ block: "start" });
    await refresh();
    if (!polling) pollWhileBusy();
  }

  function timeOfDay(seconds) {
    const when = typeof seconds === "number" ? new Date(seconds * 1000) : new Date();
    return when.toLocaleTimeString();
  }

  // The check's outcome stays on the card (its status and note) until the next check of the card
  // or a refresh. The button is not disabled while the check runs, so it keeps the focus.
  async function checkConnection(id, button, status, note) {
    if (probing.has(id) || button.disabled) return;
    probing.add(id);
    // The check starts the tool's own server and can take a while: say so until it answers.
    const name = names.get(id) || id;
    button.setAttribute("aria-disabled", "true");
    button.textContent = "Checking…";
    button.setAttribute("aria-label", "Checking connection for " + name);
    status.textContent = "Checking connection…";
    status.className = "status checking";
    note.textContent = "";
    note.className = "card-note check-note";
    let responded = false;
    try {
      const answer = await api("probe", { id: id });
      responded = true;
      status.textContent = "Server responds · " + timeOfDay(answer.checkedAt);
      status.className = "status responding";
      note.textContent = String(answer.message);
    } catch (error) {
      note.textContent = errorText(error);
      note.className = "card-note check-note error";
    } finally {
      probing.delete(id);
      button.removeAttribute("aria-disabled");
      button.textContent = "Check connection";
      button.setAttribute("aria-label", "Check connection for " + name);
      const tool = snapshot && Array.isArray(snapshot.tools)
        ? snapshot.tools.find((entry) => String(entry.id) === id) : null;
      if (!responded && tool) {
        status.textContent = stateLabel(tool);
        status.className = "status " + tool.state;
      }
      recount();
      reveal(note);
    }
  }

  // A refresh the user asks for starts the cards' check notes afresh.
  async function refreshByUser() {
    for (const note of byId("tools").querySelectorAll(".check-note")) {
      note.textContent = "";
      note.className = "card-note check-note";
    }
    try {
      render(await api("state"));
    } catch (error) {
      // The button is in the install bar: the failure comes into view from below it.
      if (cardsBuilt) announce(errorText(error), true);
      else showFailure(error);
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
      reveal(byId("message"));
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
      announce(errorText(error), true);
    } finally {
      button.disabled = stopped;
    }
  }

  async function closeSetup() {
    try {
      await api("stop", {});
    } catch (error) {
      announce(errorText(error), true);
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
  byId("refresh").addEventListener("click", refreshByUser);
  byId("install").addEventListener("click", install);
  byId("copy").addEventListener("click", copyPrompt);
  byId("recover").addEventListener("click", recover);
  byId("copy-report").addEventListener("click", copySupportDetails);
  byId("close").addEventListener("click", closeSetup);

  refresh();
})();
