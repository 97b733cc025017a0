// The page's display rules for snapshots that the running program cannot be made to produce on
// cue: every tool state, a job's events as they grow, a receipt failure, a lock during a job.
// The program serves the page and its files; the state answers are scripted from its own
// snapshot, so the browser handles exactly what the program would send.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { FINISHED, launchBrowser, openPage, resultRows, servedSetup } from "./support.mjs";

const served = servedSetup();
let browser;
let base; // the program's own snapshot
before(async () => {
  browser = await launchBrowser();
  base = await (await fetch(new URL("state", served.setup.url))).json();
});
after(async () => { await browser?.close(); });

const event = (id, status, message, reason = status === "working" ? "working" : undefined) =>
  ({ at: 1700000000, id, message, reason, status });

function snapshotWith({ busy = false, interruptedLock = false, events = null, tools = (t) => t }) {
  const state = structuredClone(base);
  state.busy = busy;
  state.interruptedLock = interruptedLock;
  if (events) state.job = { complete: !busy, current: events.at(-1).id, events, startedAt: 1700000000 };
  state.tools = state.tools.map((tool) => tools({ ...tool }));
  return state;
}

// Answers the page's state requests with `states` in turn (the last one from then on) and
// notes when each request came.
async function scriptState(page, states) {
  const times = [];
  await page.route(/\/state$/, (route) => {
    times.push(Date.now());
    const state = states[Math.min(times.length - 1, states.length - 1)];
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(state) });
  });
  return times;
}

describe("scripted snapshots", () => {
  test("state labels, installed versions and the connection check follow each tool's state", async () => {
    const cases = {
      "ledger-lens": ["installed", null, "Installed", true],
      "recipe-box": ["newer", "9.0.0", "Newer version · preserved · v9.0.0", true],
      "trail-notes": ["disabled", "0.9.5", "Disabled · preserved", false],
      "plant-care": ["update", "1.0.0", "Update available · v1.0.0", false],
      "receipt-sorter": ["legacy", null, "Legacy identity · review needed", false],
      "reading-list": ["conflict", "one", "Version needs review · vone", false],
      "chore-rota": ["host-missing", null, "Desktop host unavailable", false],
      "photo-dates": ["sideways", null, "sideways", false],
      "meter-log": ["available", null, "Included · not installed", false],
      "letter-drafts": ["installed", 2, "Installed · v2", true],
    };
    const page = await browser.context.newPage();
    await scriptState(page, [snapshotWith({
      tools: (tool) => (cases[tool.id] ? { ...tool, state: cases[tool.id][0], installedVersion: cases[tool.id][1] } : tool),
    })]);
    await page.goto(served.setup.url);
    await page.locator("article.tool").first().waitFor();
    for (const [id, [state, , label, canCheck]] of Object.entries(cases)) {
      const card = page.locator(`article.tool[data-tool="${id}"]`);
      assert.equal(await card.locator(".status").textContent(), label, id);
      assert.equal(await card.locator(".status").getAttribute("class"), `status ${state}`, id);
      assert.equal(await card.locator("button.check").isEnabled(), canCheck, id);
    }
    const colour = (id) => page.locator(`article.tool[data-tool="${id}"] .status`).evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour("ledger-lens"), "rgb(44, 104, 65)");
    assert.equal(await colour("receipt-sorter"), "rgb(145, 80, 43)");
    assert.equal(await colour("reading-list"), "rgb(145, 80, 43)");
    await page.close();
  });

  test("a job's rows: progress until the final event, then only that; polling until idle", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    const times = await scriptState(page, [
      snapshotWith({ busy: true, interruptedLock: true, events: [
        event("plant-care", "working", "Checking package and current host state…"),
        event("plant-care", "working", "Downloading the package…"),
      ] }),
      snapshotWith({ busy: true, interruptedLock: true, events: [
        event("plant-care", "working", "Checking package and current host state…"),
        event("plant-care", "working", "Downloading the package…"),
        event("plant-care", "complete", "Installed. Open a fresh local chat to use it.", "installed"),
        event("corvane-tools", "working", "Checking package and current host state…"),
      ] }),
      snapshotWith({ busy: false, interruptedLock: true, events: [
        event("plant-care", "working", "Checking package and current host state…"),
        event("plant-care", "working", "Downloading the package…"),
        event("plant-care", "complete", "Installed. Open a fresh local chat to use it.", "installed"),
        event("corvane-tools", "working", "Checking package and current host state…"),
        event("corvane-tools", "failed", "Another setup operation holds the installation lock.", "lock-held"),
        event("setup", "failed", "Could not save the receipt: disk full", "failed"),
      ] }),
    ]);
    // A page opened while a job runs starts polling by itself.
    await page.goto(served.setup.url);
    await page.locator("#progress > li").first().waitFor();
    // One row per tool: its latest progress message.
    assert.deepEqual(await resultRows(page), [
      { classes: "event working", title: "Plant Care", message: "Downloading the package…" },
    ]);
    assert.equal(await page.locator("#install").textContent(), "Installing…");
    for (const id of ["install", "close", "all", "none"]) assert.equal(await page.locator("#" + id).isDisabled(), true, id);
    assert.equal(await page.getByRole("checkbox", { name: "Plant Care" }).isDisabled(), true);
    // Each disabled control says why; the card being worked on says what happens to it.
    for (const id of ["install", "close", "all", "none"]) {
      assert.equal(await page.locator("#" + id).getAttribute("aria-describedby"), "why-busy", id);
    }
    assert.match(await page.locator("#why-busy").textContent(), /^Setup is working\./);
    assert.equal(await page.locator('article.tool[data-tool="plant-care"] .status').textContent(), "Installing…");
    // The lock may be the job's own: no recovery while busy.
    assert.equal(await page.locator("#recovery").isHidden(), true);

    await page.locator("#progress > li.complete").waitFor();
    assert.deepEqual((await resultRows(page)).map((row) => [row.title, row.classes]), [
      ["Plant Care", "event complete"], ["Corvane Tools", "event working"],
    ]);

    await page.locator("#finish", { hasText: FINISHED }).waitFor();
    assert.deepEqual(await resultRows(page), [
      { classes: "event complete", title: "Plant Care", message: "Installed. Open a fresh local chat to use it." },
      { classes: "event failed", title: "Corvane Tools", message: "Another setup operation holds the installation lock." },
      { classes: "event failed", title: "Corvane Tools", message: "Could not save the receipt: disk full" },
    ]);
    // The count line counts tools, not the receipt's row, and is an error when anything failed.
    assert.equal(await page.locator("#finish .finish-count").textContent(), "1 installed now, none failed");
    assert.equal(await page.locator("#finish .finish-directory").textContent(), "The Corvane Tools directory: failed.");
    assert.equal(await page.locator("#finish").getAttribute("class"), "finish notice error");
    assert.equal(await page.locator("#install").textContent(), "Install selected");
    for (const id of ["install", "close", "all", "none"]) {
      assert.equal(await page.locator("#" + id).isEnabled(), true, id);
      assert.equal(await page.locator("#" + id).getAttribute("aria-describedby"), null, id);
    }
    assert.equal(await page.locator("#recovery").isVisible(), true);

    // One request at a time, each after the polling pause; none once idle.
    assert.equal(times.length, 3);
    assert.ok(times[1] - times[0] >= 1250 && times[2] - times[1] >= 1250, `polled at ${times}`);
    await page.waitForTimeout(1600);
    assert.equal(times.length, 3);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a failed state request: in the tool area before the cards, else in view and focused", async () => {
    const page = await browser.context.newPage();
    let calls = 0;
    await page.route(/\/state$/, (route) => {
      calls += 1;
      if (calls !== 2) return route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: "Host list failed" }) });
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(snapshotWith({})) });
    });
    await page.goto(served.setup.url);
    await page.locator("#tools-loading.error", { hasText: "Host list failed" }).waitFor();
    for (const id of ["install", "all", "none"]) assert.equal(await page.locator("#" + id).isDisabled(), true, id);
    assert.equal(await page.locator("#message").isHidden(), true);
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.locator("article.tool").first().waitFor();
    assert.equal(await page.locator("#tools-loading").count(), 0);
    assert.equal(await page.locator("#install").isEnabled(), true);

    // Pressed in the install bar at the bottom of the window, the failure below the bar is
    // brought into view and focused.
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.locator("#message.error", { hasText: "Host list failed" }).waitFor();
    await page.waitForFunction(() => {
      const rect = document.getElementById("message").getBoundingClientRect();
      return rect.top >= 0 && rect.bottom <= window.innerHeight;
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), "message");
    await page.close();
  });

  test("a failed state request shows the error; the polling loop keeps trying", async () => {
    const page = await browser.context.newPage();
    let calls = 0;
    await page.route(/\/state$/, (route) => {
      calls += 1;
      if (calls === 2) return route.fulfill({ status: 403, contentType: "text/plain", body: "Local setup access only" });
      const state = snapshotWith({ busy: calls < 3, events: [event("plant-care", calls < 3 ? "working" : "complete", "m")] });
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(state) });
    });
    await page.goto(served.setup.url);
    await page.locator("#message.error").waitFor();
    assert.notEqual(await page.locator("#message").textContent(), "");
    await page.locator("#finish", { hasText: FINISHED }).waitFor();
    assert.equal(await page.locator("#finish").getAttribute("class"), "finish notice");
    // The failed poll's error is over once the job has finished.
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.equal(calls, 3);
    await page.close();
  });
});
