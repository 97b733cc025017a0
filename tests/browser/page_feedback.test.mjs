// The page answers where the user is looking: nothing can be started before the host's state is
// known, a failed check or install shows on its card and row, the count and focus behave for
// keyboard and screen reader users, long paths wrap, and a program that has ended is said to have
// stopped. The stand-in host forces failures and slowness; the real host runs the rest.
import assert from "node:assert/strict";
import { appendFileSync, cpSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  FINISHED, KIT_DIR, NARROW, WIDE, axeViolations, installIntoHost, launchBrowser, openPage, resultRows, screenshot, servedSetup,
  recordPosts,
} from "./support.mjs";

const STOPPED = /^Setup has stopped, .*Start setup again from the kit folder to continue\. Nothing is lost: /;
const POLL_INTERVAL_MS = 1300;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Resolves once `selector`'s element lies whole inside the window and is what the user sees at its
// middle (nothing, such as the install bar, covers it).
async function waitUntilInView(page, selector) {
  await page.waitForFunction((selector) => {
    const node = document.querySelector(selector);
    if (!node || node.hidden) return false;
    const rect = node.getBoundingClientRect();
    if (rect.height === 0 || rect.top < 0 || rect.bottom > window.innerHeight) return false;
    const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    return node.contains(hit);
  }, selector, { timeout: 10000 });
}

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

describe("the stand-in host, slow to list once and failing one add, with a long data path", () => {
  const LONG_NAME = "CorvaneSetupData" + "0123456789".repeat(17);
  const HOST_FAILURE = (home) => `Error: missing plugin.json in ${home.data}`;
  const served = servedSetup({
    standIn: true,
    prepare: (home) => { home.data = path.join(home.dir, LONG_NAME); },
  });

  test("until the first state answer nothing can be chosen or installed, and nothing is posted", async () => {
    served.home.setStandInFault("list", { times: 1, sleep: 4 });
    const page = await browser.context.newPage();
    const posts = recordPosts(page, "install");
    // Notes every moment a control is usable while no card has been built yet.
    await page.addInitScript(() => {
      window.usableTooEarly = [];
      document.addEventListener("DOMContentLoaded", () => {
        const controls = ["install", "all", "none"].map((id) => document.getElementById(id));
        const note = () => {
          if (document.querySelector("article.tool")) return;
          for (const control of controls) if (!control.disabled) window.usableTooEarly.push(control.id);
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
      });
    });
    await page.goto(served.setup.url);
    assert.equal(await page.locator("#tools-loading").textContent(), "Reading the tools in your desktop host…");
    assert.equal(await page.locator("#tools input[type=checkbox]").count(), 0);
    await screenshot(page, "loading-1280");
    await page.locator("#install").click({ force: true });
    await page.locator("#none").click({ force: true });

    await page.locator("article.tool").first().waitFor();
    assert.equal(await page.locator("#tools-loading").count(), 0);
    assert.equal(await page.locator("#install").isEnabled(), true);
    assert.equal(await page.locator("#selected-count").textContent(), "10 of 10 tools selected, plus the Corvane Tools directory");
    assert.deepEqual(await page.evaluate(() => window.usableTooEarly), []);
    assert.deepEqual(posts, []);
    await page.close();
  });

  test("an install with one failure: focus, count, the failed row and card, long text, both widths", async () => {
    served.home.setStandInFault("add", { times: 1, exitCode: 1, stderr: HOST_FAILURE(served.home) });
    const { page, problems } = await openPage(browser.context, served.setup.url);
    const posts = recordPosts(page, "install");
    // Every write of the live count, as a screen reader would be told of it.
    await page.evaluate(() => {
      window.countWrites = [];
      const count = document.getElementById("selected-count");
      // One record per write: replacing the text, or changing the text node in place.
      new MutationObserver((records) => {
        for (const record of records) {
          if (record.type === "characterData" || record.addedNodes.length > 0) window.countWrites.push(count.textContent);
        }
      }).observe(count, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("button", { name: "Select all" }).click();
    await page.getByRole("button", { name: "Install selected" }).click();
    // The results heading takes the focus from the disabled button.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "progress-title");
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 120000 });
    assert.equal(posts.length, 1);
    assert.deepEqual(await page.evaluate(() => window.countWrites), ["0 of 10 tools selected, plus the Corvane Tools directory", "10 of 10 tools selected, plus the Corvane Tools directory"]);

    // The first tool of the run failed in the host; every other one was installed.
    const failure = `Error: missing plugin.json in ${served.home.data}`;
    const rows = await resultRows(page);
    assert.equal(rows.length, 11);
    assert.deepEqual(rows.filter((row) => row.classes === "event failed").map((row) => row.title), ["Ledger Lens"]);
    assert.ok(rows[0].message.includes(failure), rows[0].message);
    // The kit's ten tools are counted; the directory is named apart.
    assert.equal(await page.locator("#finish .finish-count").textContent(), "9 installed now, 1 failed");
    assert.equal(await page.locator("#finish .finish-directory").textContent(), "The Corvane Tools directory: installed now.");
    assert.equal(await page.locator("#finish").getAttribute("class"), "finish notice error");
    const failedCards = page.locator("article.tool.failed");
    assert.deepEqual(await failedCards.evaluateAll((cards) => cards.map((card) => card.dataset.tool)), ["ledger-lens"]);
    assert.equal(await failedCards.locator(".job-note").textContent(), "Failed: " + rows[0].message);
    // More than a thin border: the failed row and card are tinted.
    const background = (locator) => locator.evaluate((node) => getComputedStyle(node).backgroundColor);
    assert.notEqual(await background(page.locator("#progress > li.failed")), await background(page.locator("#progress > li.complete").first()));
    assert.notEqual(await background(failedCards), await background(page.locator("article.tool:not(.failed)").first()));

    await page.locator("#progress-section").evaluate((section) => section.scrollIntoView({ block: "start", behavior: "instant" }));
    await screenshot(page, "one-failure-1280");
    assert.deepEqual(await axeViolations(page), []);

    // On a phone the long path and the host's message wrap; nothing is wider than the window.
    await page.setViewportSize(NARROW);
    await page.locator("details.help summary").click();
    await page.locator("#storage", { hasText: LONG_NAME }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), NARROW.width);
    await page.locator("#storage").evaluate((node) => node.scrollIntoView({ block: "center", behavior: "instant" }));
    await screenshot(page, "long-path-390");
    await page.locator("#progress-section").evaluate((section) => section.scrollIntoView({ block: "start", behavior: "instant" }));
    await screenshot(page, "one-failure-390");
    await failedCards.evaluate((card) => card.scrollIntoView({ block: "center", behavior: "instant" }));
    await screenshot(page, "one-failure-card-390");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("the real host holding a tool whose installed files differ from the kit", () => {
  const DIFFER = "Installed files differ from this kit; native check skipped.";
  const served = servedSetup({
    prepare: (home) => {
      const copy = path.join(home.dir, "ledger-lens-changed");
      cpSync(path.join(KIT_DIR, "ledger-lens"), copy, { recursive: true });
      appendFileSync(path.join(copy, "plugins", "ledger-lens", "mcp.json"), "\n");
      installIntoHost(home, copy, "ledger-lens@corvane-ledger-lens");
    },
  });

  for (const viewport of [WIDE, NARROW]) {
    test(`a failed check at ${viewport.width} px: its message on the card, in view, focus on the button`, async () => {
      const { page, problems } = await openPage(browser.context, served.setup.url, { viewport });
      const card = page.locator('article.tool[data-tool="ledger-lens"]');
      const button = card.locator("button.check");
      // The button sits just above the install bar, where a result below it would be hidden.
      await button.evaluate((node) => {
        const bar = document.querySelector(".install-bar");
        window.scrollTo({ top: 0, behavior: "instant" });
        const below = node.getBoundingClientRect().bottom - (window.innerHeight - bar.offsetHeight - 8);
        window.scrollBy({ top: below, behavior: "instant" });
        node.focus({ preventScroll: true });
      });
      await page.keyboard.press("Enter");
      await card.locator(".check-note.error", { hasText: DIFFER }).waitFor({ timeout: 30000 });
      await waitUntilInView(page, 'article.tool[data-tool="ledger-lens"] .check-note');
      // A copy that differs from the kit needs a repair, and the card offers it.
      assert.equal(await card.locator(".status").textContent(), "Needs repair");
      assert.equal(await card.getByRole("button", { name: "Repair Ledger Lens" }).isVisible(), true);
      assert.equal(await button.isEnabled(), true);
      assert.equal(await button.evaluate((node) => node === document.activeElement), true);
      assert.equal(await page.locator("#message").isHidden(), true);

      // It stays until the next check, which starts afresh.
      await page.keyboard.press("Enter");
      assert.equal(await card.locator(".check-note").textContent(), "");
      await card.locator(".check-note.error", { hasText: DIFFER }).waitFor({ timeout: 30000 });
      assert.deepEqual(await axeViolations(page), []);
      // The refused checks' answers are the only complaints of the browser.
      assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
      await page.close();
    });
  }
});

describe("the real host and a program that ends during a job", () => {
  const served = servedSetup();

  test("a refused install shows in view; once the program is killed the page stops polling and says so", async () => {
    const stale = (await openPage(browser.context, served.setup.url, { viewport: NARROW })).page;
    const { page } = await openPage(browser.context, served.setup.url);
    await page.getByRole("button", { name: "Select all" }).click();
    await page.getByRole("button", { name: "Install selected" }).click();
    await page.locator("#progress > li").first().waitFor({ timeout: 30000 });

    // The other page still thinks setup is idle: the refusal appears where its user is, focused,
    // and that page then follows the running job.
    await stale.getByRole("button", { name: "Install selected" }).click();
    await stale.locator("#message", { hasText: "Setup is already working" }).waitFor();
    await waitUntilInView(stale, "#message");
    assert.equal(await focusedId(stale), "message");
    await stale.getByRole("button", { name: "Installing…" }).waitFor();

    const polls = [];
    page.on("request", (request) => { if (request.url().endsWith("/state")) polls.push(Date.now()); });
    const killedAt = Date.now();
    await served.setup.kill();
    await page.locator("#message", { hasText: STOPPED }).waitFor({ timeout: 4 * POLL_INTERVAL_MS + 2000 });
    const noticedAfter = Date.now() - killedAt;
    await waitUntilInView(page, "#message");
    assert.equal(await page.locator("#message").getAttribute("class"), "notice error");
    assert.equal(await focusedId(page), "message");
    assert.ok(!(await page.locator("body").innerText()).includes("Failed to fetch"));
    // Nothing is left to press that needs the program, and the job is no longer shown as running.
    assert.notEqual(await page.locator("#install").textContent(), "Installing…");
    for (const id of ["install", "close", "all", "none"]) assert.equal(await page.locator("#" + id).isDisabled(), true, id);
    assert.equal(await page.getByRole("checkbox", { name: "Plant Care" }).isDisabled(), true);
    // A row that was in progress no longer says so.
    assert.equal(await page.locator("#progress > li.working").count(), 0);
    assert.ok((await page.locator("#progress .event-state").allTextContents()).includes("Stopped"));
    await screenshot(page, "stopped-1280");
    assert.deepEqual(await axeViolations(page), []);

    // No further poll within two polling intervals.
    const before = polls.length;
    const another = await page.waitForRequest((request) => request.url().endsWith("/state"), { timeout: 2 * POLL_INTERVAL_MS })
      .then(() => true, () => false);
    assert.equal(another, false, `polled again after the notice (${before} polls within ${noticedAfter} ms)`);
    await stale.locator("#message", { hasText: STOPPED }).waitFor({ timeout: 4 * POLL_INTERVAL_MS + 2000 });
    await stale.close();
    await page.close();
  });
});

// Servers of the demo kit that fail before answering, each in its own way: the card names the
// server and says what happened; a server that logs megabytes before answering still responds.
describe("the real host holding tools whose servers fail the check", () => {
  const CHECKS = [
    { id: "ledger-lens", fault: "exit:3", message: 'The local server "ledger-lens" ended with exit status 3 before answering.' },
    { id: "plant-care", fault: "stderr:127:exec: node: not found\n",
      message: 'The local server "plant-care" cannot start: the program "node" it runs is missing' },
    { id: "recipe-box", fault: "stderr:1:KIT_API_KEY environment variable is required\n",
      message: 'The local server "recipe-box" ended before answering: KIT_API_KEY environment variable is required' },
    { id: "meter-log", fault: `log:${2 * 1024 * 1024}`, message: null },
  ];
  const served = servedSetup({
    prepare: (home) => {
      for (const { id } of CHECKS) installIntoHost(home, path.join(KIT_DIR, id), `${id}@corvane-${id}`);
    },
    env: Object.fromEntries(CHECKS.map(({ id, fault }) => [`CORVANE_DEMO_FAULT_${id}`, fault])),
  });

  test("each failed check shows its own message on its card, never a bare Error", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    for (const { id, message } of CHECKS) {
      const card = page.locator(`article.tool[data-tool="${id}"]`);
      await card.locator("button.check").click();
      if (message === null) {
        await card.locator(".status.responding").waitFor({ timeout: 30000 });
        continue;
      }
      await card.locator(".check-note.error").waitFor({ timeout: 30000 });
      assert.equal(await card.locator(".check-note").textContent(), message);
    }
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
    await page.close();
  });
});
