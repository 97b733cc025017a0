// The page following real work of the program: an installation into the host's real CLI with its
// progress, a page reloaded while a job runs, a connection check of an installed tool's server,
// and the recovery of an installation lock left behind by a process that has ended.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  FINISHED, NARROW, axeViolations, launchBrowser, openPage, resultRows, screenshot, servedSetup,
} from "./support.mjs";

const INSTALLED = "Installed. Open a fresh local chat to use it.";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Records, inside the page, every results row and install button text that ever appears.
async function watchProgress(page) {
  await page.evaluate(() => {
    window.seenRows = [];
    window.seenInstallTexts = [];
    const note = () => {
      for (const row of document.querySelectorAll("#progress > li")) {
        const seen = `${row.className}|${row.querySelector(".event-title").textContent}|${row.querySelector(".event-message").textContent}`;
        if (!window.seenRows.includes(seen)) window.seenRows.push(seen);
      }
      const text = document.getElementById("install").textContent;
      if (!window.seenInstallTexts.includes(text)) window.seenInstallTexts.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

describe("installing with the real job", () => {
  const served = servedSetup();

  test("two tools: progress rows as they come, the finish message, the cards' new labels", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    await watchProgress(page);
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("checkbox", { name: "Meter Log" }).check();
    await page.getByRole("button", { name: "Install selected" }).click();
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 180000 });

    const seen = await page.evaluate(() => window.seenRows);
    assert.ok(seen.some((row) => row.startsWith("event working|")), `no progress row was shown: ${seen}`);
    assert.ok((await page.evaluate(() => window.seenInstallTexts)).includes("Installing…"));
    const rows = await resultRows(page);
    assert.deepEqual(rows, ["Plant Care", "Meter Log", "Corvane Tools"].map((title) => ({
      classes: "event complete", title, message: INSTALLED,
    })));

    for (const name of ["Plant Care", "Meter Log"]) {
      const card = page.locator("article.tool", { hasText: name });
      assert.equal(await card.locator(".status").textContent(), "Installed");
      assert.equal(await card.locator(".status").getAttribute("class"), "status installed");
      assert.equal(await card.getByRole("button", { name: /^Check connection/ }).isEnabled(), true);
    }
    assert.equal(await page.locator("article.tool", { hasText: "Ledger Lens" }).locator(".status").textContent(),
      "Included · not installed");

    await screenshot(page, "after-install-1280");
    assert.deepEqual(await axeViolations(page), []);
    await page.setViewportSize(NARROW);
    await page.locator("#progress-section").scrollIntoViewIfNeeded();
    await screenshot(page, "after-install-390");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("remove one tool with the keyboard: the dialog names it, results and card update", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    await watchProgress(page);
    const card = page.locator("article.tool", { hasText: "Meter Log" });
    const remove = page.getByRole("button", { name: "Remove Meter Log" });
    assert.equal(await page.getByRole("button", { name: "Remove Ledger Lens" }).count(), 0,
      "a tool that is not installed has nothing to remove");

    // Asked first; Escape leaves everything as it was and puts the focus back.
    await remove.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Remove Meter Log?" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Kept: the tool’s own data and records/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "remove-cancel");
    await screenshot(page, "remove-dialog-1280");
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove Meter Log");
    assert.equal(await card.locator(".status").textContent(), "Installed");

    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "remove-confirm");
    await page.keyboard.press("Enter");
    await page.locator("#finish", { hasText: "1 removed, none failed" }).waitFor({ timeout: 60000 });

    assert.ok((await page.evaluate(() => window.seenInstallTexts)).includes("Removing…"));
    const rows = await resultRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].title, "Meter Log");
    assert.equal(rows[0].classes, "event complete");
    assert.match(rows[0].message, /^Removed from the host\. Records and the tool's own data were kept\./);
    assert.equal(await card.locator(".status").textContent(), "Included · not installed");
    assert.equal(await remove.isHidden(), true);
    assert.equal(await page.getByRole("checkbox", { name: "Meter Log" }).isChecked(), false,
      "a removed tool is no longer chosen");
    assert.equal(await page.locator("article.tool", { hasText: "Plant Care" }).locator(".status").textContent(), "Installed");

    await screenshot(page, "after-remove-1280");
    assert.deepEqual(await axeViolations(page), []);
    await page.setViewportSize(NARROW);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), NARROW.width);
    await page.getByRole("button", { name: "Remove Plant Care" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Remove Plant Care?" }).waitFor();
    await screenshot(page, "remove-dialog-390");
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press("Escape");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("check a connection: it says it is checking, then Server responds and the time, through refreshes", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    const card = page.locator("article.tool", { hasText: "Plant Care" });
    const button = card.locator("button.check");
    await button.click();
    assert.equal(await card.locator(".status").textContent(), "Checking connection…");
    assert.equal(await button.isDisabled(), true);

    await card.locator(".status.responding").waitFor({ timeout: 30000 });
    assert.match(await card.locator(".status").textContent(), /^Server responds · \d{1,2}:\d{2}:\d{2}/);
    // The answer's message is on the card that was checked.
    assert.equal(await card.locator(".check-note").textContent(),
      "The packaged server responds. Select the tool in a fresh local chat to verify conversation use.");
    assert.equal(await card.locator(".check-note").getAttribute("class"), "card-note check-note");
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.equal(await button.isEnabled(), true);
    assert.equal(await button.textContent(), "Check connection");

    const states = page.waitForResponse((answer) => answer.url().endsWith("/state"));
    await page.getByRole("button", { name: "Refresh status" }).click();
    await states;
    await page.waitForTimeout(100);
    assert.match(await card.locator(".status").textContent(), /^Server responds · /);

    // A reload starts over from the host's state.
    await page.reload();
    await page.locator("article.tool").first().waitFor();
    assert.equal(await page.locator("article.tool", { hasText: "Plant Care" }).locator(".status").textContent(), "Installed");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a page reloaded during a job resumes polling by itself; a stale page cannot close setup", async () => {
    const stale = (await openPage(browser.context, served.setup.url)).page;
    const { page } = await openPage(browser.context, served.setup.url);
    await page.getByRole("button", { name: "Select all" }).click();
    await page.getByRole("button", { name: "Install selected" }).click();
    await page.locator("#progress > li").first().waitFor({ timeout: 30000 });

    // The other page still thinks setup is idle; its close request is refused by the program.
    await stale.getByRole("button", { name: "Close setup" }).click();
    await stale.locator("#message", { hasText: "Wait for setup to finish before closing" }).waitFor();
    assert.equal(await stale.locator("#message").getAttribute("class"), "notice error");
    // The refusal is focused, so a screen reader reads it where the close button left off.
    assert.equal(await stale.evaluate(() => document.activeElement.id), "message");
    assert.equal(served.setup.hasEnded(), false);

    await page.reload();
    await page.locator("article.tool").first().waitFor();
    await page.getByRole("button", { name: "Installing…" }).waitFor();
    assert.equal(await page.locator("#install").isDisabled(), true);
    assert.equal(await page.locator("#close").isDisabled(), true);
    assert.equal(await page.getByRole("checkbox", { name: "Ledger Lens" }).isDisabled(), true);
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 240000 });
    const rows = await resultRows(page);
    assert.equal(rows.length, 11);
    assert.equal(rows.at(-1).title, "Corvane Tools");
    for (const row of rows) assert.match(row.classes, /^event complete$/);
    assert.equal(await page.locator("#close").isEnabled(), true);
    await stale.close();
    await page.close();
  });
});

describe("a lock left behind by a setup process that has ended", () => {
  const served = servedSetup({
    prepare: (home) => {
      mkdirSync(home.data, { recursive: true });
      // The id of a process that has certainly ended: one started and waited for here.
      const ended = spawnSync("/bin/true");
      writeFileSync(path.join(home.data, "host-write.lock"), JSON.stringify({ at: 1700000000, pid: ended.pid }));
    },
  });

  test("the recovery notice appears and recovery clears it", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url);
    assert.equal(await page.locator("#recovery").isVisible(), true);
    await page.getByRole("button", { name: "Review interrupted setup" }).click();
    await page.locator("#message:not([hidden])").waitFor({ timeout: 60000 });
    assert.equal(await page.locator("#message").textContent(),
      "The previous writer has stopped. Its lock and current host state were saved. Refresh and retry the tools you still want; completed installations will be preserved.");
    assert.equal(await page.locator("#message").getAttribute("class"), "notice");
    await page.locator("#recovery").waitFor({ state: "hidden" });
    const saved = readdirSync(served.home.data).filter((name) => /^recovered-lock-[0-9a-f]{48}\.json$/.test(name));
    assert.equal(saved.length, 1);
    assert.equal(JSON.parse(readFileSync(path.join(served.home.data, saved[0]), "utf8")).pid !== undefined, true);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
