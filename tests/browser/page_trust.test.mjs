// What a person at a desk can rely on: a removed tool stays out of the next install, a job's
// progress counts up with a labelled bar and shows on the card being worked on, the finish says
// what happened, a broken copy is shown as broken, a host that goes away and comes back gives one
// notice and one way back, keyboard focus never lands under the fixed install bar, and another
// setup at work on the same data folder is said at once. The stand-in host keeps the runs quick.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, renameSync, rmSync, symlinkSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  FINISHED, KIT_DIR, NARROW, TempHome, axeViolations, installIntoHost, launchBrowser, openPage, resultRows, screenshot,
  servedSetup, startSetup, focusStop, recordPosts,
} from "./support.mjs";

const HOST_MISSING = "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, and try again.";
// The window sizes a person uses: a laptop and a phone.
const LAPTOP = { width: 1280, height: 800 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Notes, inside the page, every text the progress label, the card statuses and the result rows
// ever show, so a test can tell what a person saw while a job ran.
async function watchJob(page) {
  await page.evaluate(() => {
    window.seen = { progress: [], cards: {}, rows: {} };
    const note = () => {
      const label = document.getElementById("job-progress-label").textContent;
      if (label && !window.seen.progress.includes(label)) window.seen.progress.push(label);
      for (const card of document.querySelectorAll("article.tool")) {
        const list = (window.seen.cards[card.dataset.tool] ||= []);
        const status = card.querySelector(".status").textContent;
        if (list.at(-1) !== status) list.push(status);
      }
      const titles = Array.from(document.querySelectorAll("#progress .event-title")).map((node) => node.textContent);
      for (const title of titles) {
        const count = titles.filter((other) => other === title).length;
        window.seen.rows[title] = Math.max(window.seen.rows[title] || 0, count);
      }
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const card = (page, id) => page.locator(`article.tool[data-tool="${id}"]`);
const statusOf = (page, id) => card(page, id).locator(".status").textContent();

async function finishOf(page) {
  await page.locator("#finish", { hasText: FINISHED }).waitFor({ timeout: 120000 });
  return page.locator("#finish p").allTextContents();
}

describe("install, remove, then install another tool", () => {
  const served = servedSetup({ standIn: true });

  test("the removed tool stays out; progress counts up; the finish says what happened", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: LAPTOP });
    const posts = recordPosts(page, "install");
    // Nothing is installed yet: no conversation to start.
    assert.equal(await page.locator("#next").isHidden(), true);
    await watchJob(page);
    // Each of the two tools' host phases outlasts a polling pause, so the page sees it at work.
    served.home.setStandInFault("add", { times: 2, sleep: 2.5 });
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("checkbox", { name: "Meter Log" }).check();
    assert.equal(await page.locator("#selected-count").textContent(), "2 of 10 tools selected, plus the Corvane Tools directory");
    await page.getByRole("button", { name: "Install selected" }).click();
    assert.deepEqual(await finishOf(page), [FINISHED, "2 installed now, none failed", "The Corvane Tools directory: installed now."]);

    // The bar counted the job's three tools up to the end, and each card said it was being installed.
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.progress.includes("Installing: 0 of 3"), seen.progress.join(" | "));
    assert.equal(seen.progress.at(-1), "Finished: 3 of 3");
    for (const text of seen.progress) assert.match(text, /^(Installing|Finished): [0-3] of 3$/);
    const bar = page.getByRole("progressbar", { name: "Finished: 3 of 3" });
    assert.deepEqual(await bar.evaluate((node) => [node.value, node.max]), [3, 3]);
    for (const id of ["plant-care", "meter-log"]) {
      assert.deepEqual(seen.cards[id], ["Included · not installed", "Installing…", "Installed"], id);
    }
    assert.deepEqual(seen.cards["ledger-lens"], ["Included · not installed"]);
    assert.deepEqual((await resultRows(page)).map((row) => row.title), ["Plant Care", "Meter Log", "Corvane Tools"]);
    assert.deepEqual(await page.locator("#progress .event-state").allTextContents(), ["Installed", "Installed", "Installed"]);
    // Something is installed now: the conversation is the next step.
    assert.equal(await page.locator("#next").isVisible(), true);

    // Removed: unticked, and the count says so.
    await page.getByRole("button", { name: "Remove Meter Log" }).click();
    await page.getByRole("dialog", { name: "Remove Meter Log?" }).getByRole("button", { name: "Remove" }).click();
    assert.deepEqual(await finishOf(page), [FINISHED, "1 removed, none failed"]);
    assert.equal(await page.locator("#progress .event-state").textContent(), "Removed");
    assert.equal(await page.getByRole("checkbox", { name: "Meter Log" }).isChecked(), false);
    assert.equal(await page.locator("#selected-count").textContent(), "1 of 10 tools selected, plus the Corvane Tools directory");

    // On a phone: one more tool ticked and installed; the removed one is not put back.
    await page.setViewportSize(NARROW);
    await page.getByRole("checkbox", { name: "Ledger Lens" }).check();
    await page.getByRole("button", { name: "Install selected" }).click();
    const finish = await finishOf(page);
    assert.deepEqual(finish, [FINISHED, "1 installed now, 1 already present, none failed", "The Corvane Tools directory: already present."]);
    assert.deepEqual(posts, [{ ids: ["plant-care", "meter-log"] }, { ids: ["ledger-lens", "plant-care"] }]);
    assert.deepEqual(await page.locator("#progress .event-state").allTextContents(), ["Installed", "Already present", "Already present"]);
    assert.equal(await statusOf(page, "meter-log"), "Included · not installed");
    assert.equal(await statusOf(page, "ledger-lens"), "Installed");
    await page.locator("#progress-section").evaluate((node) => node.scrollIntoView({ block: "start", behavior: "instant" }));
    await screenshot(page, "finish-counts-390");
    assert.deepEqual(await axeViolations(page), []);

    // A page opened later still leaves it out.
    await page.reload();
    await page.locator("article.tool").first().waitFor();
    assert.equal(await page.getByRole("checkbox", { name: "Meter Log" }).isChecked(), false);
    assert.equal(await page.getByRole("checkbox", { name: "Ledger Lens" }).isChecked(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("a package file deleted after the install", () => {
  const served = servedSetup({ standIn: true });

  test("the check names the server and the missing program; the card needs repair and offers it", async () => {
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: LAPTOP });
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("button", { name: "Install selected" }).click();
    await finishOf(page);
    // Every installed card has a quiet Repair; only a broken copy has it offered in words.
    assert.equal(await card(page, "plant-care").getByRole("button", { name: "Repair Plant Care" }).isVisible(), true);
    assert.equal(await card(page, "plant-care").locator(".repair-offer").isHidden(), true);
    assert.equal(await card(page, "ledger-lens").locator("button.repair").isHidden(), true, "not installed: nothing to repair");

    const packages = path.join(served.home.data, "packages");
    const copy = readdirSync(packages).find((name) => name.startsWith("plant-care-"));
    const program = path.join(packages, copy, "plugins", "plant-care", "bin", "corvane-mcp-demo");
    rmSync(program);

    // The API's answer names the server and the file, and says a repair mends it.
    const answer = await page.evaluate(async () => {
      const reply = await fetch("probe", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ id: "plant-care" }) });
      return [reply.status, await reply.json()];
    });
    const message = `The local server "plant-care" could not start: its program ${program} is missing from the package copy.`;
    assert.deepEqual(answer, [400, { error: message, needsRepair: true }]);

    for (const viewport of [LAPTOP, NARROW]) {
      await page.setViewportSize(viewport);
      await card(page, "plant-care").getByRole("button", { name: "Check connection for Plant Care" }).click();
      await card(page, "plant-care").locator(".check-note.error", { hasText: message }).waitFor({ timeout: 30000 });
      assert.equal(await statusOf(page, "plant-care"), "Needs repair");
      assert.equal(await card(page, "plant-care").locator(".status").getAttribute("class"), "status broken");
      const repair = card(page, "plant-care").getByRole("button", { name: "Repair Plant Care" });
      assert.equal(await repair.isVisible(), true);
      assert.equal(await repair.isEnabled(), true);
      // A line under the finding offers it, and the button is described by it.
      const offer = card(page, "plant-care").locator(".repair-offer");
      assert.equal(await offer.isVisible(), true);
      assert.match(await offer.textContent(), /^Repair can mend this/);
      assert.equal(await repair.getAttribute("aria-describedby"), await offer.getAttribute("id"));
      // A refresh does not mend the copy: the card still says so.
      const states = page.waitForResponse((reply) => reply.url().endsWith("/state"));
      await page.getByRole("button", { name: "Refresh status" }).click();
      await states;
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      assert.equal(await statusOf(page, "plant-care"), "Needs repair");
      assert.equal(await card(page, "plant-care").locator(".check-note").textContent(), message);
      // Only the broken tool offers a repair.
      assert.equal(await page.locator(".repair-offer:visible").count(), 1);
      assert.equal(await page.locator("button.repair.offered").count(), 1);
      await card(page, "plant-care").evaluate((node) => node.scrollIntoView({ block: "center", behavior: "instant" }));
      await screenshot(page, `needs-repair-${viewport.width}`);
      assert.deepEqual(await axeViolations(page), []);
    }
    assert.deepEqual(problems.filter((problem) => !problem.includes("status of 400")), []);
    await page.close();
  });
});

describe("the host program gone from PATH after start, then back", () => {
  const served = servedSetup({ standIn: true });

  test("one notice at the top, as an alert, in the words start-up uses; Refresh status brings the host back", async () => {
    const link = path.join(served.home.dir, "stand-in-bin", "codex");
    const aside = link + "-away";
    const { page, problems } = await openPage(browser.context, served.setup.url, { viewport: LAPTOP });
    assert.equal(await page.locator("#host-error").isHidden(), true);
    renameSync(link, aside);
    try {
      for (const viewport of [LAPTOP, NARROW]) {
        await page.setViewportSize(viewport);
        await page.reload();
        await page.locator("article.tool").first().waitFor();
        const notice = page.getByRole("alert");
        assert.equal(await notice.textContent(), HOST_MISSING);
        // At the top: above the opening section, in view as the page opens.
        const [noticeTop, heroTop] = await page.evaluate(() => [
          document.getElementById("host-error").getBoundingClientRect().top,
          document.querySelector(".hero").getBoundingClientRect().top]);
        assert.ok(noticeTop < heroTop && noticeTop >= 0 && noticeTop < viewport.height / 3, `${noticeTop} ${heroTop}`);
        assert.equal(await statusOf(page, "plant-care"), "Desktop host unavailable");
        // Installing waits for the host, and says why.
        assert.equal(await page.locator("#install").isDisabled(), true);
        assert.equal(await page.locator("#install").getAttribute("aria-describedby"), "host-error");
        // No next step without a host.
        assert.equal(await page.locator("#next").isHidden(), true);
        await screenshot(page, `host-gone-${viewport.width}`);
        assert.deepEqual(await axeViolations(page), []);
      }
    } finally {
      renameSync(aside, link);
    }
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.locator("#host-error").waitFor({ state: "hidden" });
    assert.equal(await statusOf(page, "plant-care"), "Included · not installed");
    assert.equal(await page.locator("#install").isEnabled(), true);
    assert.equal(await page.locator("#install").getAttribute("aria-describedby"), null);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("no host program at start-up, then one arrives", () => {
  let home;
  let setup;
  before(async () => {
    home = new TempHome();
    // PATH names a folder that has no host yet; the host arrives there while setup runs.
    mkdirSync(path.join(home.dir, "later-bin"));
    setup = await startSetup(home, { standIn: true, env: { PATH: `${path.join(home.dir, "later-bin")}:/usr/bin:/bin` } });
  });
  after(async () => {
    await setup?.stop();
    home?.remove();
  });

  test("the same notice as a host gone mid-session, and Refresh status brings the page back", async () => {
    const { page, problems } = await openPage(browser.context, setup.url, { viewport: LAPTOP });
    for (const viewport of [LAPTOP, NARROW]) {
      await page.setViewportSize(viewport);
      await page.reload();
      await page.locator("article.tool").first().waitFor();
      const notice = page.getByRole("alert");
      assert.equal(await notice.textContent(), HOST_MISSING);
      const noticeTop = await page.evaluate(() => document.getElementById("host-error").getBoundingClientRect().top);
      assert.ok(noticeTop >= 0 && noticeTop < viewport.height / 3, String(noticeTop));
      assert.equal(await statusOf(page, "plant-care"), "Desktop host unavailable");
      assert.equal(await page.locator("#install").isDisabled(), true);
      assert.equal(await page.locator("#install").getAttribute("aria-describedby"), "host-error");
      assert.equal(await page.locator("#next").isHidden(), true);
      await screenshot(page, `host-missing-at-start-${viewport.width}`);
      assert.deepEqual(await axeViolations(page), []);
    }
    // The desktop app is installed meanwhile: the user's Refresh status finds it.
    symlinkSync(path.join(home.dir, "stand-in-bin", "codex"), path.join(home.dir, "later-bin", "codex"));
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.locator("#host-error").waitFor({ state: "hidden" });
    assert.equal(await statusOf(page, "plant-care"), "Included · not installed");
    assert.equal(await page.locator("#install").isEnabled(), true);
    // And the install goes through it.
    await page.getByRole("button", { name: "Clear selection" }).click();
    await page.getByRole("checkbox", { name: "Plant Care" }).check();
    await page.getByRole("button", { name: "Install selected" }).click();
    assert.deepEqual(await finishOf(page), [FINISHED, "1 installed now, none failed", "The Corvane Tools directory: installed now."]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Every Tab stop, from the top of the page to its end: the focused element's box and the fixed
// install bar's box, as the window shows them.
async function tabStops(page) {
  await page.evaluate(() => { window.scrollTo({ top: 0, behavior: "instant" }); document.activeElement?.blur(); });
  const stops = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const stop = await focusStop(page);
    if (stop === null || (stops.length > 0 && stop.name === stops[0].name && stop.top === stops[0].top)) break;
    stops.push(stop);
  }
  return stops;
}

describe("keyboard focus and the fixed install bar", () => {
  const served = servedSetup({
    prepare: (home) => {
      for (const id of ["ledger-lens", "meter-log"]) installIntoHost(home, path.join(KIT_DIR, id), `${id}@corvane-${id}`);
    },
  });

  for (const viewport of [LAPTOP, NARROW]) {
    test(`at ${viewport.width} px no Tab stop is hidden under the bar, and Install selected comes early`, async () => {
      const { page, problems } = await openPage(browser.context, served.setup.url, { viewport });
      const stops = await tabStops(page);
      const names = stops.map((stop) => stop.name);
      assert.ok(names.includes("Remove Meter Log") && names.includes("Copy prompt"), names.join(" | "));
      const hidden = stops.filter((stop) => !stop.inBar && stop.bottom > stop.barTop);
      assert.deepEqual(hidden, [], `covered by the bar: ${hidden.map((stop) => stop.name).join(", ")}`);
      for (const stop of stops) assert.ok(stop.top >= 0 && stop.bottom <= viewport.height, `${stop.name} out of the window`);
      const install = names.indexOf("Install selected");
      assert.ok(install >= 0 && install < 6, `Install selected is Tab stop ${install + 1}: ${names.join(" | ")}`);

      // Tool names are headings a screen reader can jump between; the checkbox keeps the name.
      const headings = await page.getByRole("heading", { level: 3 }).allTextContents();
      assert.equal(headings.length, 10);
      assert.equal(headings[0], await page.locator("article.tool .tool-name").first().textContent());
      assert.equal(await page.getByRole("checkbox", { name: "Ledger Lens" }).count(), 1);
      // A disabled check says why.
      const check = card(page, "plant-care").locator("button.check");
      assert.equal(await check.isDisabled(), true);
      const why = await check.evaluate((node) => document.getElementById(node.getAttribute("aria-describedby")).textContent);
      assert.match(why, /once the tool is installed/);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});

describe("a second setup on the same data folder", () => {
  const served = servedSetup({ standIn: true });

  test("is said as soon as its page opens; its own install waits and keeps one row per tool", async () => {
    // The first setup's host phase for its tool takes a while, holding the installation lock.
    served.home.setStandInFault("add", { times: 1, sleep: 10 });
    const first = (await openPage(browser.context, served.setup.url, { viewport: LAPTOP })).page;
    await first.getByRole("button", { name: "Clear selection" }).click();
    await first.getByRole("checkbox", { name: "Plant Care" }).check();
    await first.getByRole("button", { name: "Install selected" }).click();
    const lock = path.join(served.home.data, "host-write.lock");
    for (let i = 0; i < 400 && !existsSync(lock); i++) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(existsSync(lock), "the first setup took its lock");

    const second = await startSetup(served.home, { standIn: true });
    try {
      const { page, problems } = await openPage(browser.context, second.url, { viewport: NARROW });
      const notice = page.locator("#other-setup");
      assert.equal(await notice.isVisible(), true);
      assert.match(await notice.textContent(), /^Another setup is working on this computer\./);
      // No recovery is offered for a lock whose setup is still at work.
      assert.equal(await page.locator("#recovery").isHidden(), true);
      await screenshot(page, "another-setup-390");
      assert.deepEqual(await axeViolations(page), []);

      await watchJob(page);
      await page.getByRole("button", { name: "Clear selection" }).click();
      await page.getByRole("checkbox", { name: "Meter Log" }).check();
      await page.getByRole("button", { name: "Install selected" }).click();
      // The directory is there already when the first setup got to it first.
      const finish = await finishOf(page);
      assert.deepEqual(finish.slice(0, 2), [FINISHED, "1 installed now, none failed"]);
      assert.match(finish[2], /^The Corvane Tools directory: (installed now|already present)\.$/);
      const seen = await page.evaluate(() => window.seen);
      assert.deepEqual(Object.values(seen.rows).filter((count) => count > 1), [], JSON.stringify(seen.rows));
      // Once the other setup is done, the notice goes.
      await notice.waitFor({ state: "hidden", timeout: 30000 });
      await finishOf(first);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await second.stop();
    }
    await first.close();
  });
});
