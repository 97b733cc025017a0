// A tool whose installed copy lost its server's program: the card's Repair button mends it, and so
// does installing it again. The stand-in host keeps the runs quick.
import assert from "node:assert/strict";
import { existsSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { FINISHED, NARROW, axeViolations, launchBrowser, openPage, screenshot, servedSetup } from "./support.mjs";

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
      assert.equal(await card(page, "plant-care").getByRole("button", { name: "Repair Plant Care" }).isHidden(), true);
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
    assert.notEqual(await page.locator("#progress .event-state").first().textContent(), "Already present");
    assert.equal(existsSync(program), true);
    await checkResponds(page);
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
    await page.close();
  });
});
