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
  // What the user did and how the page speaks of it: one entry per kind of job. `route` is the
  // action posted, `busy` the install button while it runs, `card` the status of the card whose
  // tool it works on, `progress` the start of the progress label.
  const JOB_KINDS = {
    install: { route: "install", busy: "Installing…", card: "Installing…", progress: "Installing" },
    remove: { route: "remove", busy: "Removing…", card: "Removing…", progress: "Removing" },
    repair: { route: "repair", busy: "Repairing…", card: "Repairing…", progress: "Repairing" },
  };
  // A final event's reason: the label of its row and the group the finish counts it in, in the
  // order the count line lists the groups. A final event without a known reason counts by its
  // status alone.
  const OUTCOME_GROUPS = ["installed now", "repaired", "removed", "already present", "needed no repair",
    "not installed", "left alone", "done", "failed"];
  const REASONS = {
    installed: { label: "Installed", group: "installed now" },
    "already-installed": { label: "Already present", group: "already present" },
    "newer-preserved": { label: "Newer version kept", group: "already present" },
    "disabled-preserved": { label: "Disabled · kept", group: "already present" },
    repaired: { label: "Repaired", group: "repaired" },
    intact: { label: "Nothing to repair", group: "needed no repair" },
    removed: { label: "Removed", group: "removed" },
    "not-installed": { label: "Not installed", group: "not installed" },
    "foreign-preserved": { label: "Left alone", group: "left alone" },
    "lock-held": { label: "Failed", group: "failed" },
    "host-changed": { label: "Failed", group: "failed" },
    failed: { label: "Failed", group: "failed" },
  };
  // Why a control cannot be used now: the element whose text says so (aria-describedby).
  const WHY_BUSY = "why-busy";
  const WHY_LOADING = "why-loading";
  const WHY_CHECK = "why-check";
  // The line a card whose copy a check found broken shows under the check's finding.
  const REPAIR_OFFER = "Repair can mend this: it rebuilds the tool’s package copy from the kit and adds it to " +
    "your desktop host again, keeping your settings and records.";
  const NUMBER_WORDS = ["none", "one", "two", "three", "four", "five", "six", "seven", "eight",
    "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty"];

  let snapshot = null;      // the last state answer; null until the first one arrives
  let cardsBuilt = false;
  let polling = false;
  let installing = false;   // an install, removal or repair request is on its way
  let stopped = false;      // the program no longer answers: every action is off
  let shownEvents = "";     // the results list as last rendered, to leave it alone when unchanged
  let pendingWork = null;   // the tools of a job this page asked for, until its record names them
  let jobFollowed = false;  // a job of this program has been seen running since the last finish
  const names = new Map();  // tool id -> display name, for the tools that have a card
  const probing = new Set(); // tool ids whose connection check is on its way
  const broken = new Map();  // tool id -> the job last seen when a check found its copy broken
  const unticked = new Set(); // removals already taken out of the selection ("startedAt id")

  const byId = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const isBusy = () => Boolean(snapshot && snapshot.busy === true);
  const hostError = () => (snapshot && typeof snapshot.hostError === "string" ? snapshot.hostError : "");
  const otherSetup = () => Boolean(snapshot && snapshot.otherSetup === true);
  const jobKind = () => {
    const kind = snapshot && snapshot.job ? snapshot.job.kind : "";
    return Object.prototype.hasOwnProperty.call(JOB_KINDS, kind) ? JOB_KINDS[kind] : JOB_KINDS.install;
  };
  const isFinal = (event) => event.status !== "working";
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
      const error = new Error(data && typeof data.error === "string" && data.error !== "" ? data.error : "Setup request failed");
      // A check that found the installed copy no longer matching the kit: a repair mends it.
      error.needsRepair = Boolean(data && data.needsRepair === true);
      throw error;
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

  // Scrolls the least needed to show `node` whole. The install bar is fixed to the bottom of the
  // window over whatever lies behind it, so a node outside the bar must also clear it.
  function reveal(node) {
    const bar = document.querySelector(".install-bar");
    const limit = window.innerHeight - (bar.contains(node) ? 0 : bar.offsetHeight) - 12;
    const rect = node.getBoundingClientRect();
    if (rect.bottom > limit) window.scrollBy({ top: Math.min(rect.bottom - limit, Math.max(rect.top - 12, 0)) });
    else if (rect.top < 12) window.scrollBy({ top: rect.top - 12 });
  }

  // The room the fixed install bar takes at the bottom of the window: the page leaves that much
  // space after its end, and focus and scrolling keep clear of it (scroll padding).
  function keepClearOfBar() {
    const bar = document.querySelector(".install-bar");
    const room = () => document.documentElement.style.setProperty("--bar-room", (bar.offsetHeight + 16) + "px");
    room();
    if (typeof ResizeObserver === "function") new ResizeObserver(room).observe(bar);
    window.addEventListener("resize", room);
  }

  // Says why `control` is disabled (the element `why` describes it), or nothing when it is not.
  function explain(control, why) {
    if (control.disabled && why) control.setAttribute("aria-describedby", why);
    else control.removeAttribute("aria-describedby");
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

  // A repair mends what setup installed at this kit's version, enabled or not; a tool a check has
  // found broken offers it whatever the host says of its version.
  function canRepair(tool) {
    return ["installed", "disabled"].includes(tool.state) || (broken.has(String(tool.id)) && canRemove(tool));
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

    // The name is the card's heading (a screen reader jumps between tools by it) and labels the
    // checkbox before it.
    const choice = element("div", "tool-choice");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.id = "choose-" + id;
    box.dataset.id = id;
    box.checked = tool.excluded !== true;
    box.setAttribute("aria-labelledby", nameId);
    box.addEventListener("change", recount);
    const title = element("h3", "tool-name");
    title.id = nameId;
    const label = element("label", "", name);
    label.htmlFor = box.id;
    title.append(label);
    choice.append(box, title);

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
    // On every installed card; offered in words once a check has found the copy broken.
    const repair = element("button", "quiet repair", "Repair");
    repair.type = "button";
    repair.setAttribute("aria-label", "Repair " + name);
    repair.hidden = true;
    repair.addEventListener("click", () => {
      if (!repair.disabled) startJob(JOB_KINDS.repair, [id]);
    });
    meta.append(repair);
    const remove = element("button", "quiet remove", "Remove");
    remove.type = "button";
    remove.setAttribute("aria-label", "Remove " + name);
    remove.hidden = true;
    remove.addEventListener("click", () => confirmRemoval(id, remove));
    meta.append(remove);

    // The failure of this tool in the last installation, from the job's events.
    const jobNote = element("p", "card-note job-note error");
    jobNote.hidden = true;

    // Under a check that found the copy broken: what Repair does about it.
    const offer = element("p", "card-note repair-offer", REPAIR_OFFER);
    offer.id = "repair-offer-" + id;
    offer.hidden = true;

    card.append(choice, element("p", "purpose", tool.purpose), element("p", "example", tool.prompt), meta,
      jobNote, checkNote, offer);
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

  // One row per tool, in the order the job reached them: its latest progress message until its
  // final event arrives, then that final event.
  function shownEventsOf(events) {
    const rows = new Map();
    for (const event of events) {
      const id = String(event.id);
      const shown = rows.get(id);
      if (!shown || !isFinal(shown) || isFinal(event)) rows.set(id, event);
    }
    return Array.from(rows.values());
  }

  function jobEvents() {
    return snapshot && snapshot.job && Array.isArray(snapshot.job.events) ? snapshot.job.events : [];
  }

  function eventLabel(event) {
    const status = String(event.status);
    const known = isFinal(event) && Object.prototype.hasOwnProperty.call(REASONS, event.reason) ? REASONS[event.reason] : null;
    if (known && (status === "failed") === (known.group === "failed")) return known.label;
    return EVENT_LABELS[status] || status;
  }

  // The tools the job runs, in order: its record's work list, else what this page asked for,
  // else every tool its events name.
  function jobWork(events) {
    const work = snapshot && snapshot.job && Array.isArray(snapshot.job.work) ? snapshot.job.work.map(String) : [];
    if (work.length > 0) return work;
    if (pendingWork) return pendingWork;
    return Array.from(new Set(events.map((event) => String(event.id)).filter((id) => id !== "setup")));
  }

  // "3 of 11" and the bar: how many of the job's tools have their final event.
  function renderProgress(events) {
    const box = byId("job-progress-box");
    const work = jobWork(events);
    box.hidden = work.length === 0;
    if (work.length === 0) return;
    const finished = new Set(events.filter(isFinal).map((event) => String(event.id)));
    const done = work.filter((id) => finished.has(id)).length;
    const bar = byId("job-progress");
    bar.max = work.length;
    bar.value = done;
    const running = isBusy() && !stopped;
    setText(byId("job-progress-label"), (running ? jobKind().progress + ": " : "Finished: ") + done + " of " + work.length);
  }

  function renderEvents(events) {
    const shown = shownEventsOf(events);
    const section = byId("progress-section");
    // While a job runs the section stays in view even before its first event.
    section.hidden = events.length === 0 && !isBusy();
    renderProgress(events);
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
      head.append(element("span", "event-state", eventLabel(event)));
      row.append(head, element("p", "event-message", event.message));
      return row;
    }));
  }

  // The tools a removal has taken out: unticked once, when its final event is first seen, so
  // the next install does not put them back; the user may tick them again.
  function untickRemoved(events) {
    const job = snapshot && snapshot.job;
    if (!job || job.kind !== "remove") return;
    for (const event of events) {
      const key = String(job.startedAt) + " " + String(event.id);
      if (event.status !== "complete" || unticked.has(key)) continue;
      unticked.add(key);
      const card = cardFor(String(event.id));
      if (card) card.querySelector("input[type=checkbox]").checked = false;
    }
  }

  // Which job the record holds: a check's finding is older than any job started after it.
  const jobKey = () => (snapshot && snapshot.job ? String(snapshot.job.kind) + " " + String(snapshot.job.startedAt) : "");

  // A tool that ends a later job complete (installed, repaired, removed) no longer shows the
  // broken copy an earlier check found.
  function forgetMended(events) {
    for (const event of events) {
      const id = String(event.id);
      if (event.status === "complete" && broken.has(id) && broken.get(id) !== jobKey()) broken.delete(id);
    }
  }

  // The tools the running job works on now: an event, but no final one yet.
  function toolsInProgress(events) {
    const working = new Set();
    if (!isBusy() || stopped) return working;
    for (const event of events) {
      if (isFinal(event)) working.delete(String(event.id));
      else working.add(String(event.id));
    }
    return working;
  }

  function render(state) {
    snapshot = state;
    const busy = isBusy();
    const events = jobEvents();
    // A lock held by another running setup is not an interrupted one.
    byId("recovery").hidden = !(state.interruptedLock === true && !busy && !otherSetup());
    byId("other-setup").hidden = !otherSetup() || busy;

    const checked = new Set(selection());

    const problem = hostError();
    setText(byId("host-error"), problem);
    byId("host-error").hidden = problem === "";

    const tools = Array.isArray(state.tools) ? state.tools : [];
    if (!cardsBuilt) {
      buildCards(tools);
      cardsBuilt = true;
    } else {
      for (const box of checkboxes()) box.checked = checked.has(box.dataset.id);
    }
    untickRemoved(events);
    if (state.job && state.job.complete === true) forgetMended(events);

    // The last failure of each tool in this job; a later success of the same tool clears it.
    const failures = new Map();
    for (const event of events) {
      if (event.status === "failed") failures.set(String(event.id), String(event.message));
      else if (event.status === "complete") failures.delete(String(event.id));
    }
    const inProgress = toolsInProgress(events);

    for (const tool of tools) {
      const id = String(tool.id);
      const card = cardFor(id);
      if (!card) continue;
      const status = card.querySelector(".status");
      if (inProgress.has(id)) {
        setText(status, jobKind().card);
        status.className = "status working";
      } else if (broken.has(id) && canRemove(tool) && !probing.has(id)) {
        setText(status, "Needs repair");
        status.className = "status broken";
      } else if (!status.classList.contains("responding") && !probing.has(id)) {
        setText(status, stateLabel(tool));
        status.className = "status " + tool.state;
      }
      card.classList.toggle("broken", broken.has(id) && canRemove(tool));
      const failure = failures.get(id);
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
    // The conversation is the next step only once the host has a tool to talk to.
    byId("next").hidden = problem !== "" ||
      !tools.some((tool) => ["installed", "newer", "update"].includes(tool.state));

    renderEvents(events);

    recount();

    if ((busy || otherSetup()) && !polling) pollWhileBusy();
  }

  // The count, the install button and which controls can be used, from the last snapshot and
  // what the page is doing. Nothing can be chosen or installed before the first snapshot. Each
  // control that cannot be used says why.
  function recount() {
    const chosen = selection();
    const total = checkboxes().length;
    if (cardsBuilt) {
      setText(byId("selected-count"), chosen.length + " of " + total + (total === 1 ? " tool" : " tools") +
        " selected, plus the " + DIRECTORY_TITLE + " directory");
    }
    const busy = isBusy() && !stopped;
    const install = byId("install");
    if (busy) setText(install, jobKind().busy);
    else setText(install, chosen.length > 0 ? "Install selected" : "Install directory only");
    const ready = snapshot !== null && !stopped;
    const problem = hostError() !== "";
    // Why a job cannot start now, in the order the user meets the reasons.
    const blocked = stopped ? "message" : !ready ? WHY_LOADING : (busy || installing) ? WHY_BUSY
      : problem ? "host-error" : "";
    install.disabled = blocked !== "";
    explain(install, blocked);
    for (const id of ["close", "all", "none"]) {
      byId(id).disabled = !ready || busy;
      explain(byId(id), stopped ? "message" : !ready ? WHY_LOADING : WHY_BUSY);
    }
    if (stopped) byId("recover").disabled = true;

    const tools = snapshot && Array.isArray(snapshot.tools) ? snapshot.tools : [];
    for (const tool of tools) {
      const card = cardFor(String(tool.id));
      if (!card) continue;
      const box = card.querySelector("input[type=checkbox]");
      box.disabled = !ready || busy;
      explain(box, stopped ? "message" : WHY_BUSY);
      // A running check keeps its button focusable (it refuses clicks meanwhile instead).
      const check = card.querySelector("button.check");
      if (check && !probing.has(String(tool.id))) {
        check.disabled = stopped || !canCheckConnection(tool);
        explain(check, stopped ? "message" : isBusy() ? WHY_BUSY : WHY_CHECK);
      }
      const repair = card.querySelector("button.repair");
      const offered = broken.has(String(tool.id)) && canRepair(tool);
      repair.hidden = !canRepair(tool);
      repair.disabled = blocked !== "";
      repair.classList.toggle("offered", offered);
      card.querySelector(".repair-offer").hidden = !offered;
      explain(repair, blocked);
      if (offered && !repair.disabled) repair.setAttribute("aria-describedby", "repair-offer-" + String(tool.id));
      const remove = card.querySelector("button.remove");
      remove.hidden = !canRemove(tool);
      remove.disabled = blocked !== "";
      explain(remove, blocked);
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

  // The group a final event counts in: its reason's, else its status alone.
  function outcomeGroup(event) {
    const known = Object.prototype.hasOwnProperty.call(REASONS, event.reason) ? REASONS[event.reason].group : "";
    if (event.status === "failed") return "failed";
    return known && known !== "failed" ? known : "done";
  }

  // "2 installed now, 8 already present, none failed": the kit's tools by how they ended, with
  // every group that has one and always the failures.
  function countLine(events) {
    const counts = new Map();
    for (const event of events) counts.set(outcomeGroup(event), (counts.get(outcomeGroup(event)) || 0) + 1);
    const parts = OUTCOME_GROUPS.filter((group) => group !== "failed" && counts.has(group))
      .map((group) => counts.get(group) + " " + group);
    parts.push((counts.get("failed") || "none") + " failed");
    return parts.join(", ");
  }

  // The results' closing lines: the finish sentence, how many tools ended which way, and what
  // became of the directory tool, named.
  function showFinish() {
    const shown = shownEventsOf(jobEvents()).filter(isFinal);
    const tools = shown.filter((event) => names.has(String(event.id)));
    const directory = shown.find((event) => String(event.id) === DIRECTORY_TOOL);
    const anyFailed = shown.some((event) => event.status === "failed");
    const lines = [element("p", "finish-sentence", FINISHED), element("p", "finish-count", countLine(tools))];
    if (directory) {
      lines.push(element("p", "finish-directory", "The " + DIRECTORY_TITLE + " directory: " +
        (outcomeGroup(directory) === "done" ? eventLabel(directory) : outcomeGroup(directory)) + "."));
    }
    const finish = byId("finish");
    finish.replaceChildren(...lines);
    finish.className = "finish notice" + (anyFailed ? " error" : "");
  }

  function clearFinish() {
    const finish = byId("finish");
    finish.replaceChildren();
    finish.className = "finish";
  }

  // Follows a job of this program while it runs, and another setup at work while it holds the
  // lock, so the page says when either has ended. The finish is shown once a job of this program
  // has been followed (or started from this page, which may have ended already).
  async function pollWhileBusy() {
    polling = true;
    // One request at a time: the next wait starts after the previous answer. A failed request
    // leaves the snapshot busy, so the loop tries again, unless the program is gone.
    let unreachable = 0;
    jobFollowed = jobFollowed || isBusy();
    while ((isBusy() || otherSetup()) && !stopped) {
      await sleep(POLL_INTERVAL_MS);
      try {
        render(await api("state"));
        unreachable = 0;
        jobFollowed = jobFollowed || isBusy();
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
    if (stopped || !jobFollowed) return;
    jobFollowed = false;
    pendingWork = null;
    renderProgress(jobEvents());
    // A message left from a failed poll is over now.
    byId("message").hidden = true;
    showFinish();
  }

  async function install() {
    await startJob(JOB_KINDS.install, selection());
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
      if (dialog.returnValue === "remove") startJob(JOB_KINDS.remove, [id]);
      else button.focus();
    };
    dialog.showModal();
  }

  // Sends the install, removal or repair (`kind`, an entry of JOB_KINDS) and follows the job the
  // program starts.
  async function startJob(kind, ids) {
    const route = kind.route;
    installing = true;
    recount();
    // The last job's finish goes as soon as the next is asked for, not once it is answered.
    clearFinish();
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
    // An install always brings the directory tool, last.
    pendingWork = kind === JOB_KINDS.install ? ids.filter((id) => id !== DIRECTORY_TOOL).concat([DIRECTORY_TOOL]) : ids.slice();
    snapshot = Object.assign({}, snapshot, { busy: true, job: { kind: route, events: [] } });
    shownEvents = "";
    renderEvents([]);
    recount();
    // Keyboard and screen reader users continue at the results, which the run fills.
    const section = byId("progress-section");
    section.hidden = false;
    byId("progress-title").focus({ preventScroll: true });
    section.scrollIntoView({ block: "start" });
    jobFollowed = true;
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
      broken.delete(id);
      status.textContent = "Server responds · " + timeOfDay(answer.checkedAt);
      status.className = "status responding";
      note.textContent = String(answer.message);
    } catch (error) {
      if (error.needsRepair) broken.set(id, jobKey());
      else broken.delete(id);
      note.textContent = errorText(error);
      note.className = "card-note check-note error";
    } finally {
      probing.delete(id);
      button.removeAttribute("aria-disabled");
      button.textContent = "Check connection";
      button.setAttribute("aria-label", "Check connection for " + name);
      const tool = snapshot && Array.isArray(snapshot.tools)
        ? snapshot.tools.find((entry) => String(entry.id) === id) : null;
      if (!responded && tool && broken.has(id)) {
        status.textContent = "Needs repair";
        status.className = "status broken";
      } else if (!responded && tool) {
        status.textContent = stateLabel(tool);
        status.className = "status " + tool.state;
      }
      cardFor(id).classList.toggle("broken", broken.has(id));
      recount();
      reveal(note);
    }
  }

  // A refresh the user asks for starts the cards' check notes afresh.
  // A copy found broken keeps its note: a refresh does not mend it.
  async function refreshByUser() {
    for (const note of byId("tools").querySelectorAll(".tool:not(.broken) .check-note")) {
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

  keepClearOfBar();
  refresh();
})();
