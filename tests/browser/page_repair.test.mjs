// A tool whose installed copy lost its server's program: the card's Repair button mends it, and so
// does installing it again. The stand-in host keeps the runs quick.
import assert from "node:assert/strict";
import { existsSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { FINISHED, NARROW, axeViolations, focusStop, launchBrowser, openPage, resultRows, screenshot, servedSetup } from "./support.mjs";

const LAPTOP = { width: 1280, height: 800 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const card = (page, id) => page.locator(`article.tool[data-tool="${id}"]`);

// Notes every text the install button and the progress label show.
async function watchButtons(page) {
  await page.evaluate(() => {
    window.seenTexts = [];
    const note = () => {
      for (const id of ["install", "job-progress-label"]) {
        const text = document.getElementById(id).textContent;
        if (text && !window.seenTexts.includes(text)) window.seenTexts.push(text);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

describe("a broken copy mended from the page", () => {
  const served = servedSetup({ standIn: true });
  let program;

  // Deletes the tool's server program from its package copy and lets the page's check find it.
  async function breakAndCheck(page) {
    rmSync(program, { force: true });
    await card(page, "plant-care").getByRole("button", { name: "Check connection for Plant Care" }).click();
    await card(page, "plant-care").locator(".status.broken").waitFor({ timeout: 30000 });
  }

  async function checkResponds(page) {
    await card(page, "plant-care").getByRole("button", { name: "Check connection for Plant Care" }).click();
    await card(page, "plant-care").locator(".status.responding").waitFor({ timeout: 30000 });
  }

  test("Repair: the card says Repairing, the finish counts the repair, the check responds again", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: LAPTOP });
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("button", { name: "Install selected" }).click();
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
    const packages = path.join(served.home.data, "packages");
    const copy = readdirSync(packages).find((name) => name.startsWith("plant-care-"));
    program = path.join(packages, copy, "plugins", "plant-care", "bin", "corvane-mcp-demo");

    for (const viewport of [LAPTOP, NARROW]) {
      await page.setViewportSize(viewport);
      await breakAndCheck(page);
      const posts = [];
      page.on("request", (request) => {
        if (request.method() === "POST" && request.url().endsWith("/repair")) posts.push(JSON.parse(request.postData()));
      });
      await watchButtons(page);
      await card(page, "plant-care").getByRole("button", { name: "Repair Plant Care" }).click();
      await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
      assert.deepEqual(posts, [{ ids: ["plant-care"] }]);
      const seen = await page.evaluate(() => window.seenTexts);
      assert.ok(seen.includes("Repairing…"), seen.join(" | "));
      assert.ok(seen.some((text) => /^Repairing: 0 of \d+$/.test(text)), seen.join(" | "));
      assert.equal(await page.locator("#finish .finish-count").textContent(), "1 repaired, none failed");
      assert.equal(await card(page, "plant-care").locator(".status").textContent(), "Installed");
      // Mended: the Repair stays, quiet, and no longer offered in words.
      assert.equal(await card(page, "plant-care").locator(".repair-offer").isHidden(), true);
      assert.equal(await card(page, "plant-care").locator("button.repair.offered").count(), 0);
      assert.equal(existsSync(program), true);
      await checkResponds(page);
      await screenshot(page, `repaired-${viewport.width}`);
      assert.deepEqual(await axeViolations(page), []);
    }
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
    await page.close();
  });

  test("installing a tool whose copy no longer matches the kit repairs it", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: LAPTOP });
    await breakAndCheck(page);
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("button", { name: "Install selected" }).click();
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
    const rows = await resultRows(page);
    assert.equal(await page.locator("#progress .event-state").first().textContent(), "Repaired");
    assert.match(rows[0].message, /^Already installed, but its package copy no longer matched this kit; repaired\. /);
    assert.equal(await page.locator("#finish .finish-count").textContent(), "1 repaired, none failed");
    assert.equal(existsSync(program), true);
    await checkResponds(page);
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
    await page.close();
  });
});

const focusedName = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node.getAttribute("aria-label") || node.textContent.trim().slice(0, 40) || node.id || node.tagName;
});

// Presses Tab until the focused control is the one named `name`, checking at every stop that the
// fixed install bar does not cover it (a control in the bar itself aside). Gives the stops passed.
async function tabTo(page, name, { backwards = false } = {}) {
  const passed = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(backwards ? "Shift+Tab" : "Tab");
    const stop = await focusStop(page);
    assert.notEqual(stop, null, "nothing is focused");
    stop.covered = !stop.inBar && stop.bottom > stop.barTop;
    stop.outside = stop.top < 0 || stop.bottom > stop.windowHeight;
    assert.equal(stop.covered, false, `${stop.name} is under the install bar`);
    assert.equal(stop.outside, false, `${stop.name} is out of the window`);
    passed.push(stop.name);
    if (stop.name === name) return passed;
  }
  assert.fail(`no Tab stop named ${name}: ${passed.join(" | ")}`);
}

describe("Repair with the keyboard only", () => {
  const served = servedSetup({ standIn: true });

  test("check, find the copy broken, Repair, check again: every step from the keyboard, at both widths", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: LAPTOP });
    // Plant Care alone, from the keyboard too.
    await tabTo(page, "Clear selection");
    await page.keyboard.press("Enter");
    await tabTo(page, "choose-plant-care");
    await page.keyboard.press("Space");
    await tabTo(page, "Install selected", { backwards: true });
    await page.keyboard.press("Enter");
    await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
    const packages = path.join(served.home.data, "packages");
    const copy = readdirSync(packages).find((name) => name.startsWith("plant-care-"));
    const program = path.join(packages, copy, "plugins", "plant-care", "bin", "corvane-mcp-demo");

    for (const viewport of [LAPTOP, NARROW]) {
      await page.setViewportSize(viewport);
      rmSync(program, { force: true });
      // From the results (or the check, the second time) back to the card.
      if (await focusedName(page) !== "Check connection for Plant Care") {
        await tabTo(page, "Check connection for Plant Care", { backwards: true });
      }
      await page.keyboard.press("Enter");
      await card(page, "plant-care").locator(".status.broken").waitFor({ timeout: 30000 });
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Check connection for Plant Care",
        "the focus stays on the check while it runs and after");
      assert.deepEqual(await tabTo(page, "Repair Plant Care"), ["Repair Plant Care"]);
      const offer = await page.evaluate(() => document.getElementById(document.activeElement.getAttribute("aria-describedby")).textContent);
      assert.match(offer, /^Repair can mend this: it rebuilds the tool’s package copy from the kit/);
      await screenshot(page, `repair-offered-keyboard-${viewport.width}`);
      assert.deepEqual(await axeViolations(page), []);

      await page.keyboard.press("Enter");
      // The focus moves on to the results, which the repair fills.
      await page.waitForFunction(() => document.activeElement.id === "progress-title", null, { timeout: 30000 });
      await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 60000 });
      assert.equal(await page.locator("#finish .finish-count").textContent(), "1 repaired, none failed");
      assert.equal(existsSync(program), true);
      assert.equal(await card(page, "plant-care").locator(".status").textContent(), "Installed");
      assert.equal(await card(page, "plant-care").locator(".repair-offer").isHidden(), true);

      // Back to the card by the keyboard: the check responds again.
      await tabTo(page, "Check connection for Plant Care", { backwards: true });
      await page.keyboard.press("Enter");
      await card(page, "plant-care").locator(".status.responding").waitFor({ timeout: 30000 });
      await screenshot(page, `repaired-keyboard-${viewport.width}`);
      assert.deepEqual(await axeViolations(page), []);
    }
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
    await page.close();
  });
});
