// The setup page in Chromium against the running program and the host's real CLI: what it shows,
// how choices, buttons and keyboard behave, accessibility, the install run and closing.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  FINISHED, KIT_DIR, NARROW, THREE_TOOL_KIT_DIR, axeViolations, installIntoHost, kitTools, launchBrowser, openPage, packageWithVersion, resultRows, screenshot, servedSetup,
} from "./support.mjs";

const HOST_MISSING = "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, and try again.";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function cardStatuses(page) {
  return page.locator("article.tool").evaluateAll((cards) => cards.map((card) => ({
    id: card.dataset.tool,
    name: card.querySelector(".tool-name").textContent,
    checked: card.querySelector("input[type=checkbox]").checked,
    status: card.querySelector(".status").textContent,
    statusClass: card.querySelector(".status").className,
    version: card.querySelector(".version").textContent,
    // null: the card has no check button (its tool has no server)
    canCheck: card.querySelector("button.check") ? !card.querySelector("button.check").disabled : null,
  })));
}

// The JSON bodies of the page's POST requests to `route`, as they leave the browser.
function recordPosts(page, route) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url().endsWith("/" + route)) {
      assert.equal(request.headers()["content-type"], "application/json");
      bodies.push(JSON.parse(request.postData()));
    }
  });
  return bodies;
}

describe("a kit of three tools at its own version", () => {
  const served = servedSetup({ kitDir: THREE_TOOL_KIT_DIR });

  test("two cards, counts and wording for two, no check button for the tool without a server", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    const cards = await cardStatuses(page);
    assert.deepEqual(cards.map((card) => [card.id, card.version, card.canCheck]),
      [["everything", "v2026.8.31", false], ["field-notes", "v0.3.0", null]]);
    assert.match(await page.locator(".selection > p").textContent(), /^Choose from both\. /);
    assert.equal(await page.locator("#selected-count").textContent(), "2 of 2 tools selected, plus the Corvane Tools directory");
    await page.getByRole("checkbox", { name: "Everything" }).uncheck();
    assert.equal(await page.locator("#selected-count").textContent(), "1 of 2 tools selected, plus the Corvane Tools directory");
    const state = await (await fetch(new URL("state", served.setup.url))).json();
    assert.equal(state.version, "1.4.0");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("a host that already holds two of the tools", () => {
  const served = servedSetup({
    prepare: (home) => {
      // One tool installed from this kit, one from an older release; the receipt of an earlier
      // run excluded a third.
      installIntoHost(home, path.join(KIT_DIR, "ledger-lens"), "ledger-lens@corvane-ledger-lens");
      installIntoHost(home, packageWithVersion(home, "recipe-box", "1.0.0"), "recipe-box@corvane-recipe-box");
      mkdirSync(home.data, { recursive: true });
      writeFileSync(path.join(home.data, "receipt.json"), JSON.stringify({ excluded: ["trail-notes"] }));
    },
  });

  test("ten cards in manifest order, labels from the host's real states, no errors", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    const expected = kitTools().filter((tool) => tool.id !== "corvane-tools");
    assert.equal(expected.length, 10);
    const cards = await cardStatuses(page);
    assert.deepEqual(cards.map((card) => card.id), expected.map((tool) => tool.id));
    assert.deepEqual(cards.map((card) => card.name), expected.map((tool) => tool.name));
    assert.deepEqual(cards.map((card) => card.version), expected.map((tool) => "v" + tool.version));
    const byId = Object.fromEntries(cards.map((card) => [card.id, card]));
    assert.equal(byId["ledger-lens"].status, "Installed");
    assert.equal(byId["ledger-lens"].statusClass, "status installed");
    assert.equal(byId["recipe-box"].status, "Update available · v1.0.0");
    assert.equal(byId["recipe-box"].statusClass, "status update");
    assert.equal(byId["plant-care"].status, "Included · not installed");
    // Only an installed (or newer) tool can have its connection checked.
    assert.deepEqual(cards.filter((card) => card.canCheck).map((card) => card.id), ["ledger-lens"]);
    // The excluded tool starts unchecked; the others checked.
    assert.deepEqual(cards.filter((card) => !card.checked).map((card) => card.id), ["trail-notes"]);

    // Each card carries the tool's purpose and example prompt.
    const first = page.locator("article.tool").first();
    assert.equal(await first.locator(".purpose").textContent(), expected[0].purpose);
    assert.equal(await first.locator(".example").textContent(), expected[0].prompt);

    assert.match(await page.locator(".selection > p").textContent(), /^Choose from all ten\. /);
    assert.equal(await page.locator("#selected-count").textContent(), "9 of 10 tools selected, plus the Corvane Tools directory");
    assert.equal(await page.locator("#install").textContent(), "Install selected");
    assert.equal(await page.locator("#install").isEnabled(), true);
    assert.equal(await page.locator("#host-error").isHidden(), true);
    assert.equal(await page.locator("#recovery").isHidden(), true);
    assert.equal(await page.locator("#progress-section").isHidden(), true);
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.equal(await page.locator("#storage").textContent(),
      "Setup package copies, exclusions and receipts: " + served.home.data);
    assert.equal(await page.title(), "Corvane Tools Setup");
    assert.equal(await page.locator(".hero img").getAttribute("alt"), "An organized leather caddy holding ivory cards");
    // The icon arrived and decoded at its full size.
    assert.equal(await page.locator(".hero img").evaluate((img) => img.naturalWidth), 512);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("choices survive refreshes; select all and clear change the count and the install text", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    await page.getByRole("checkbox", { name: "Ledger Lens" }).uncheck();
    await page.getByRole("checkbox", { name: "Trail Notes" }).check();
    assert.equal(await page.locator("#selected-count").textContent(), "9 of 10 tools selected, plus the Corvane Tools directory");

    const states = page.waitForResponse((answer) => answer.url().endsWith("/state"));
    await page.getByRole("button", { name: "Refresh status" }).click();
    await states;
    await page.waitForTimeout(100);
    assert.equal(await page.getByRole("checkbox", { name: "Ledger Lens" }).isChecked(), false);
    assert.equal(await page.getByRole("checkbox", { name: "Trail Notes" }).isChecked(), true);

    await page.getByRole("button", { name: "Clear selection" }).click();
    assert.equal(await page.locator("#selected-count").textContent(), "0 of 10 tools selected, plus the Corvane Tools directory");
    assert.equal(await page.locator("#install").textContent(), "Install directory only");
    await page.getByRole("button", { name: "Select all" }).click();
    assert.equal(await page.locator("#selected-count").textContent(), "10 of 10 tools selected, plus the Corvane Tools directory");
    assert.equal(await page.locator("#install").textContent(), "Install selected");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("before an install: screenshots at both widths and a clean accessibility audit", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    await screenshot(page, "before-install-1280");
    assert.deepEqual(await axeViolations(page), []);
    await page.locator("details.help summary").click();
    assert.deepEqual(await axeViolations(page), []);
    await page.locator("details.help summary").click();

    await page.setViewportSize(NARROW);
    // One card per row, and nothing wider than the window.
    const [a, b] = await page.locator("article.tool").evaluateAll((cards) => cards.slice(0, 2).map((c) => c.getBoundingClientRect().top));
    assert.ok(b > a, "cards stack on a narrow screen");
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), NARROW.width);
    assert.equal(await page.locator(".tagline").isHidden(), true);
    assert.equal(await page.locator("h1").evaluate((h) => getComputedStyle(h).fontSize), "41px");
    const scrolling = () => page.evaluate(() => getComputedStyle(document.documentElement).scrollBehavior);
    assert.equal(await scrolling(), "smooth");
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await scrolling(), "auto");
    await page.emulateMedia({ reducedMotion: null });
    await screenshot(page, "before-install-390");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("copy prompt: to the clipboard, or a hint to copy it by hand", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(served.setup.url).origin });
    const { page } = await openPage(browser.context, served.setup.url);
    await page.getByRole("button", { name: "Copy prompt" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      "@Corvane Tools Show my tools and help me choose one.");
    await page.close();

    // A browser that refuses the clipboard.
    const refused = await browser.context.newPage();
    await refused.addInitScript(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
    });
    await refused.goto(served.setup.url);
    await refused.getByRole("button", { name: "Copy prompt" }).click();
    await refused.locator("#message:not([hidden])").waitFor();
    assert.equal(await refused.locator("#message").textContent(), "Select and copy the prompt above.");
    assert.equal(await refused.locator("#message").getAttribute("class"), "notice");
    assert.equal(await refused.getByRole("button", { name: "Copy prompt" }).count(), 1);
    await refused.close();
  });

  test("copy support details: the report route's text on the clipboard, or selected to copy by hand", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(served.setup.url).origin });
    const { page, problems } = await openPage(browser.context, served.setup.url);
    await page.locator("summary", { hasText: "Updates, records and removing a tool" }).click();
    const answered = page.waitForResponse((answer) => answer.url().endsWith("/report"));
    await page.getByRole("button", { name: "Copy support details" }).click();
    const report = await (await answered).text();
    await page.locator("#report-status", { hasText: "Copied." }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), report);
    // The states the host's real CLI gave for this home, as the page shows them.
    const versions = Object.fromEntries(kitTools().map((tool) => [tool.id, tool.version]));
    const lens = versions["ledger-lens"];
    assert.ok(report.includes(`\n  ledger-lens ${lens}: installed (host has ${lens})\n`), report);
    assert.ok(report.includes(`\n  recipe-box ${versions["recipe-box"]}: update (host has 1.0.0)\n`), report);
    assert.deepEqual(problems, []);
    await page.close();

    // A browser that refuses the clipboard gets the text selected in place.
    const refused = await browser.context.newPage();
    await refused.addInitScript(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
    });
    await refused.goto(served.setup.url);
    await refused.locator("summary", { hasText: "Updates, records and removing a tool" }).click();
    await refused.getByRole("button", { name: "Copy support details" }).click();
    await refused.locator("#report-status", { hasText: "Select and copy the details below." }).waitFor();
    // The selection is the whole block (the browser may drop its last line end).
    assert.equal((await refused.evaluate(() => window.getSelection().toString())).trimEnd(),
      (await refused.locator("#report-text").textContent()).trimEnd());
    assert.ok((await refused.locator("#report-text").textContent()).includes(`\n  ledger-lens ${lens}: installed (host has ${lens})\n`));
    await refused.close();
  });

  test("an install of two tools: the request, one final row per tool, the finish message", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    const posts = recordPosts(page, "install");
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("checkbox", { name: "Chore Rota" }).check();
    assert.equal(await page.locator("#selected-count").textContent(), "2 of 10 tools selected, plus the Corvane Tools directory");
    await page.getByRole("button", { name: "Install selected" }).click();

    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 120000 });
    assert.deepEqual(posts, [{ ids: ["plant-care", "chore-rota"] }]);
    // Every tool of the run, the directory last, ends with one final row.
    const rows = await resultRows(page);
    assert.deepEqual(rows.map((row) => row.title), ["Plant Care", "Chore Rota", "Corvane Tools"]);
    for (const row of rows) {
      assert.match(row.classes, /^event (complete|failed)$/);
      assert.notEqual(row.message, "");
    }
    // Below the finish sentence, the count of the rows' outcomes.
    // Both were new to the host; the directory is named apart from the count.
    assert.deepEqual(rows.map((row) => row.classes), ["event complete", "event complete", "event complete"]);
    assert.equal(await page.locator("#finish .finish-count").textContent(), "2 installed now, none failed");
    assert.equal(await page.locator("#finish .finish-directory").textContent(), "The Corvane Tools directory: installed now.");
    assert.equal(await page.locator("#finish").getAttribute("class"), "finish notice");
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.equal(await page.locator("#progress-section h2").textContent(), "Setup results");
    // Idle again: the choice is kept and everything can be used.
    assert.equal(await page.locator("#install").textContent(), "Install selected");
    assert.equal(await page.locator("#install").isEnabled(), true);
    assert.equal(await page.locator("#close").isEnabled(), true);
    assert.equal(await page.getByRole("checkbox", { name: "Plant Care" }).isChecked(), true);
    assert.equal(await page.getByRole("checkbox", { name: "Ledger Lens" }).isChecked(), false);
    assert.equal(await page.getByRole("checkbox", { name: "Ledger Lens" }).isEnabled(), true);

    await screenshot(page, "after-job-1280");
    assert.deepEqual(await axeViolations(page), []);
    await page.setViewportSize(NARROW);
    await page.locator("#progress-section").scrollIntoViewIfNeeded();
    await screenshot(page, "after-job-390");
    assert.deepEqual(await axeViolations(page), []);
    // Failed tools end in failed rows, which are not page errors.
    assert.deepEqual(problems, []);

    // A reload shows the finished run's rows, without polling and without the finish message.
    await page.reload();
    await page.locator("#progress > li").first().waitFor();
    assert.deepEqual((await resultRows(page)).map((row) => row.title), ["Plant Care", "Chore Rota", "Corvane Tools"]);
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.equal(await page.locator("#finish").textContent(), "");
    await page.close();
  });

  test("with nothing checked the run carries an empty selection", async () => {
    const { page } = await openPage(browser.context, served.setup.url);
    const posts = recordPosts(page, "install");
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("button", { name: "Install directory only" }).click();
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
    assert.deepEqual(posts, [{ ids: [] }]);
    assert.deepEqual((await resultRows(page)).map((row) => row.title), ["Corvane Tools"]);
    await page.close();
  });

  test("close: the closing paragraph, and the program has ended with status 0", async () => {
    const { page } = await openPage(browser.context, served.setup.url);
    await page.getByRole("button", { name: "Close setup" }).click();
    await page.locator("body > p.closed").waitFor();
    assert.equal(await page.locator("body").innerText(),
      "Setup is closed. You can close this tab. Your installed tools remain available.");
    assert.equal(await page.locator("body > *").count(), 1);
    assert.equal(await served.setup.exited, 0);

    // Later calls fail with the browser's own network error.
    const failure = await page.evaluate(() => fetch("state").then(() => "answered", (error) => error.message));
    assert.notEqual(failure, "answered");
    await page.close();
  });
});

describe("no host program and a lock left in the data directory", () => {
  const served = servedSetup({
    prepare: (home) => {
      mkdirSync(home.data, { recursive: true });
      writeFileSync(path.join(home.data, "host-write.lock"), JSON.stringify({ at: 1700000000, pid: 999999999 }));
    },
    withHost: false,
  });

  test("the host notice shows, install is disabled, every card says the host is unavailable", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    assert.equal(await page.locator("#host-error").isVisible(), true);
    assert.equal(await page.locator("#host-error").textContent(), HOST_MISSING);
    assert.equal(await page.locator("#install").isDisabled(), true);
    assert.equal(await page.locator("#install").textContent(), "Install selected");
    const cards = await cardStatuses(page);
    assert.equal(cards.length, 10);
    for (const card of cards) {
      assert.equal(card.status, "Desktop host unavailable");
      assert.equal(card.statusClass, "status host-missing");
      assert.equal(card.canCheck, false);
    }
    // Choosing stays possible; installing stays off.
    await page.getByRole("button", { name: "Clear selection" }).click();
    assert.equal(await page.locator("#install").isDisabled(), true);
    assert.equal(await page.locator("#install").textContent(), "Install directory only");

    // The lock left behind is offered for recovery.
    assert.equal(await page.locator("#recovery").isVisible(), true);
    assert.match(await page.locator("#recovery").textContent(), /An interrupted setup lock is saved\./);
    assert.equal(await page.getByRole("button", { name: "Review interrupted setup" }).isEnabled(), true);

    await screenshot(page, "host-missing-1280");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a refused recovery shows its message as an error and keeps the notice", async () => {
    const { page } = await openPage(browser.context, served.setup.url);
    await page.getByRole("button", { name: "Review interrupted setup" }).click();
    await page.locator("#message:not([hidden])").waitFor();
    assert.equal(await page.locator("#message").getAttribute("class"), "notice error");
    assert.notEqual(await page.locator("#message").textContent(), "");
    assert.equal(await page.locator("#recovery").isVisible(), true);
    assert.equal(await page.getByRole("button", { name: "Review interrupted setup" }).isEnabled(), true);
    assert.deepEqual(await axeViolations(page), []);
    await page.close();
  });
});

describe("a host error holding a long Windows path", () => {
  const LONG_PATH = "C:\\Users\\someone\\AppData\\Local\\OpenAI\\Codex\\bin\\0123456789abcdef0123456789abcdef\\codex.exe";
  const served = servedSetup({
    standIn: true,
    prepare: (home) => home.setStandInFault("list", { exitCode: 1, stderr: `Error: cannot read ${LONG_PATH}` }),
  });

  test("the notice wraps at 390 pixels instead of widening the page", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: NARROW });
    await page.locator("#host-error:not([hidden])").waitFor();
    assert.match(await page.locator("#host-error").textContent(), /codex\.exe/);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), NARROW.width);
    await screenshot(page, "host-error-path-390");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Presses `key` until the focused element passes `matches` (evaluated in the page).
async function focusWithKey(page, matches, key = "Tab", limit = 80) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(key);
    if (await page.evaluate(matches)) return;
  }
  throw new Error(`nothing matching ${matches} was reached with ${key}`);
}

const focusedText = (text) => `document.activeElement && document.activeElement.textContent.trim() === ${JSON.stringify(text)}`;
const focusedCheckbox = (name) =>
  `document.activeElement && document.activeElement.type === "checkbox" && document.activeElement.parentElement.textContent.trim() === ${JSON.stringify(name)}`;

describe("the keyboard alone", () => {
  const served = servedSetup();

  test("choose, install, read the help and close without a pointer", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    const posts = recordPosts(page, "install");

    await focusWithKey(page, focusedText("Clear selection"));
    // The focused control shows the focus ring.
    assert.deepEqual(await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [style.outlineStyle, style.outlineWidth, style.outlineOffset];
    }), ["solid", "3px", "4px"]);
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("#selected-count").textContent(), "0 of 10 tools selected, plus the Corvane Tools directory");

    await focusWithKey(page, focusedCheckbox("Photo Dates"));
    await page.keyboard.press("Space");
    assert.equal(await page.locator("#selected-count").textContent(), "1 of 10 tools selected, plus the Corvane Tools directory");

    // The primary action comes before the cards in the Tab order.
    await focusWithKey(page, focusedText("Install selected"), "Shift+Tab");
    await page.keyboard.press("Enter");
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
    assert.deepEqual(posts, [{ ids: ["photo-dates"] }]);
    assert.deepEqual((await resultRows(page)).map((row) => row.title), ["Photo Dates", "Corvane Tools"]);

    await focusWithKey(page, focusedText("Updates, records and removing a tool"));
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("details.help").evaluate((d) => d.open), true);
    assert.equal(await page.locator("#storage").isVisible(), true);

    await focusWithKey(page, focusedText("Close setup"), "Shift+Tab");
    await page.keyboard.press("Enter");
    await page.locator("body > p.closed").waitFor();
    assert.equal(await served.setup.exited, 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
