// Whole-program browser tests: the built setup program serving the demo kit, the host's real
// CLI on PATH, and Debian's Chromium driven through playwright-core.
import { execFileSync, spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(HERE, "..", "..");
export const BINARY_DIR = process.env.CORVANE_BINARY_DIR || path.join(SOURCE_DIR, "build", "default");
export const KIT_DIR = path.join(BINARY_DIR, "kit");
// A kit of another shape built by the tests' build: three tools at "1.4.0", one without a server.
export const THREE_TOOL_KIT_DIR = path.join(BINARY_DIR, "tests", "three-tool-kit", "kit");
export const ARTIFACT_DIR = path.join(BINARY_DIR, "browser-artifacts");
const HOST_BIN_DIR = path.join(SOURCE_DIR, "node_modules", ".bin");
const STAND_IN_HOST = path.join(BINARY_DIR, "tools", "corvane-stand-in-host");

export const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export const WIDE = { width: 1280, height: 900 };
export const NARROW = { width: 390, height: 844 };

// A fresh temporary folder holding the setup program's data directory and the host's home.
export class TempHome {
  constructor() {
    this.dir = mkdtempSync(path.join(tmpdir(), "corvane-browser-"));
    this.data = path.join(this.dir, "data");
    this.codex = path.join(this.dir, "codex");
    mkdirSync(this.codex, { recursive: true });
  }
  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }

  // The state file of the stand-in host (tools/stand_in_host) when the program runs with it.
  get standInState() {
    return path.join(this.dir, "stand-in-host.json");
  }

  // Makes the stand-in host's `operation` ("list", "add", ...) answer with `fault` from its next
  // call on (see the stand-in host's own description of faults).
  setStandInFault(operation, fault) {
    const file = this.standInState;
    const state = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
    state.faults = { ...state.faults, [operation]: fault };
    writeFileSync(file, JSON.stringify(state));
  }
}

function hostEnvironment(home) {
  return { ...process.env, CODEX_HOME: home.codex, PATH: `${HOST_BIN_DIR}:/usr/bin:/bin` };
}

// Runs the host's real CLI against the temporary host home and answers its JSON reply.
export function host(home, ...args) {
  const out = execFileSync("codex", [...args, "--json"], { env: hostEnvironment(home), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  return JSON.parse(out);
}

// Installs a package folder into the host directly, the way a user's earlier setup would have.
export function installIntoHost(home, packageDir, selector) {
  host(home, "plugin", "marketplace", "add", packageDir);
  return host(home, "plugin", "add", selector);
}

// A copy of a kit package whose plugin manifest claims another version.
export function packageWithVersion(home, id, version) {
  const copy = path.join(home.dir, `${id}-${version}`);
  cpSync(path.join(KIT_DIR, id), copy, { recursive: true });
  const manifest = path.join(copy, "plugins", id, ".codex-plugin", "plugin.json");
  const plugin = JSON.parse(readFileSync(manifest, "utf8"));
  plugin.version = version;
  writeFileSync(manifest, JSON.stringify(plugin));
  return copy;
}

export function kitTools() {
  return JSON.parse(readFileSync(path.join(KIT_DIR, "collection.json"), "utf8")).tools;
}

// The stand-in host as the only `codex` on PATH, keeping its state in the home.
function standInEnvironment(home) {
  const bin = path.join(home.dir, "stand-in-bin");
  mkdirSync(bin, { recursive: true });
  if (!existsSync(path.join(bin, "codex"))) symlinkSync(STAND_IN_HOST, path.join(bin, "codex"));
  return { ...process.env, CORVANE_STAND_IN_STATE: home.standInState, PATH: `${bin}:/usr/bin:/bin` };
}

// The setup program started with --serve. `withHost` false leaves no host program to be found;
// `standIn` true puts the stand-in host in the real host's place. `kitDir` is the kit served.
// `env` adds variables to the program's environment (and so to the servers it checks).
export async function startSetup(home, { withHost = true, standIn = false, kitDir = KIT_DIR, env: added = {} } = {}) {
  const env = standIn ? standInEnvironment(home)
    : withHost ? hostEnvironment(home)
    : { ...process.env, PATH: "/nonexistent" };
  Object.assign(env, added);
  env.CORVANE_SETUP_HOME = home.data;
  if (!withHost) delete env.LOCALAPPDATA;
  const child = spawn(path.join(kitDir, "corvane-setup"), ["--serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
  // Never outlive the test run, whatever happens to it.
  const killOnExit = () => child.kill("SIGKILL");
  process.once("exit", killOnExit);
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal ? `signal ${signal}` : code)));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("no page address within 20 s: " + stderr)), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end));
      }
    });
    child.on("exit", () => reject(new Error("setup ended before serving: " + stderr)));
  });
  let ended = false;
  exited.then(() => {
    ended = true;
    process.removeListener("exit", killOnExit);
  });
  return {
    url,
    exited,
    hasEnded: () => ended,
    stderr: () => stderr,
    // Ends the program at once, the way a crash or the task manager would.
    kill() {
      child.kill("SIGKILL");
      return exited;
    },
    // Asks the program to close; when it refuses (a job runs) or does not end, it is killed.
    async stop() {
      if (!ended) {
        try {
          await fetch(new URL("stop", url), { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
        } catch {}
        const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]);
        if (!gone) child.kill("SIGKILL");
      }
      return exited;
    },
  };
}

// Gives the tests of the enclosing describe block (or file) a fresh home and the program serving
// the demo kit from it: `prepare(home)` runs first, to set up the host or the data directory.
// The returned object's `home` and `setup` are set once the block's `before` has run; its `after`
// stops the program and removes the home.
export function servedSetup({ prepare, withHost = true, standIn = false, kitDir = KIT_DIR, env = {} } = {}) {
  const served = { home: undefined, setup: undefined };
  before(async () => {
    served.home = new TempHome();
    await prepare?.(served.home);
    served.setup = await startSetup(served.home, { withHost, standIn, kitDir, env });
  });
  after(async () => {
    await served.setup?.stop();
    served.home?.remove();
  });
  return served;
}

// Chromium with a new, empty profile folder.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "corvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: WIDE,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and records console errors, uncaught errors and content-security violations.
export async function openPage(context, url, { viewport = WIDE } = {}) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(url);
  await page.locator("article.tool").first().waitFor();
  return { page, problems };
}

// The JSON bodies of the page's POST requests to `route`, as they are sent.
export function recordPosts(page, route) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url().endsWith("/" + route)) bodies.push(JSON.parse(request.postData()));
  });
  return bodies;
}

// Where the focused control comes to rest once the window has scrolled it into view (scrolling
// may be smooth): its name, whether it sits in the fixed install bar, its box's top and bottom,
// the bar's top and the window's height. None when nothing is focused.
export function focusStop(page) {
  return page.evaluate(async () => {
    const node = document.activeElement;
    if (!node || node === document.body) return null;
    let last = null;
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      if (window.scrollY === last) break;
      last = window.scrollY;
    }
    const bar = document.querySelector(".install-bar");
    const box = node.getBoundingClientRect();
    return {
      name: node.getAttribute("aria-label") || node.textContent.trim().slice(0, 40) || node.id || node.tagName,
      inBar: bar.contains(node),
      top: box.top, bottom: box.bottom, barTop: bar.getBoundingClientRect().top, windowHeight: window.innerHeight,
    };
  });
}

export const FINISHED = "Setup finished. Review each result, then open a fresh local desktop chat.";

// The rows of the results list as plain data.
export async function resultRows(page) {
  return page.locator("#progress > li").evaluateAll((rows) => rows.map((row) => ({
    classes: row.className,
    title: row.querySelector(".event-title").textContent,
    message: row.querySelector(".event-message").textContent,
  })));
}

// The accessibility audit: axe-core's own script evaluated in the page (not added as a script
// element, which the page's content-security policy would refuse), then run on the document.
const AXE_SOURCE = readFileSync(path.join(SOURCE_DIR, "node_modules", "axe-core", "axe.min.js"), "utf8");
export async function axeViolations(page) {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Saves what the window shows (NAME.png) and the whole page (NAME-full.png) as test artifacts.
export async function screenshot(page, name) {
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACT_DIR, `${name}.png`) });
  await page.screenshot({ path: path.join(ARTIFACT_DIR, `${name}-full.png`), fullPage: true });
}
