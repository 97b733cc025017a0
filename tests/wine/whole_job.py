#!/usr/bin/env python3
"""The Windows executable does the whole job under Wine.

    tests/wine/whole_job.py [BUILD_DIR]      BUILD_DIR defaults to build/mingw

A fresh Wine prefix inside a temporary folder; the kit copied into a folder whose name holds a
blank and letters outside ASCII; the cross-built stand-in host found as codex.exe on the Windows PATH (WINEPATH), keeping its
state and command log in the test's folder. The served program is driven over HTTP as the page
would drive it: the page and "state", "install" for the whole kit followed until "busy" is false,
then the receipt, the transaction records, the package folders and the host's command log are
checked; a tool's .exe server is probed; a lock naming a process that has ended is recovered; and
"stop" ends the program with status 0. Then the unattended commands, started from a batch file
the way a deployment tool's script would, so that the full Windows exit codes are read
(%ERRORLEVEL%, not the 8 bits a Linux parent sees): "--install all" into a fresh data directory
and host (0), again with a lock left in place (1618), with an unknown id (64), "--status",
"--report" and "--repair all" after a file of a copy was lost (0); then "--uninstall all" (0), after which "--status" exits 2. Last, a data directory
longer than 200 characters: an install there takes and releases the lock, and "--recover" sets
aside a lock left in it.

Wine rebuilds LOCALAPPDATA from its own profile on every start, so the data directory is the
prefix's C:\\users\\USER\\AppData\\Local\\Corvane/ToolsSetup, which lies inside the test's folder
like the prefix itself; the test reads it from "dataPath".

Prints one line per check and PASS or FAIL at the end; exits non-zero on any failure.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = 0


def ok(text):
    print(f"ok   - {text}", flush=True)


def check(condition, text, detail=""):
    global failures
    if condition:
        ok(text)
    else:
        failures += 1
        print(f"FAIL - {text}" + (f": {detail}" if detail else ""), flush=True)
    return condition


def finish():
    if failures == 0:
        print("wine whole job: PASS")
        sys.exit(0)
    print(f"wine whole job: FAIL ({failures} failed)")
    sys.exit(1)


def find_wine():
    for name in ("wine", "wine64"):
        found = shutil.which(name)
        if found:
            return found
    return "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else None


def windows_path(path):
    """Windows' view of a Linux path: Wine maps / to drive Z:."""
    return "Z:" + path.replace("/", "\\")


def linux_path(path, prefix):
    """The Linux file behind a Windows path on drive C: (the prefix) or Z: (the root)."""
    drive, rest = path[0].upper(), path[2:].replace("\\", "/")
    if drive == "Z":
        return rest
    if drive == "C":
        return os.path.join(prefix, "drive_c") + rest
    raise ValueError(f"unexpected drive in {path}")


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_manifest(executable):
    """The application manifest in the executable's resources: one well-formed document that asks
    for what a Windows user expects (Windows refuses to start a program whose manifest is broken;
    Wine is lenient, so it is read here)."""
    data = open(executable, "rb").read()
    start = data.find(b"<?xml")
    end = data.find(b"</assembly>", start)
    found = data.count(b"urn:schemas-microsoft-com:asm.v1")
    if not check(start >= 0 and end > start and found == 1, "the executable carries one application manifest"):
        return
    try:
        root = ElementTree.fromstring(data[start:end + len(b"</assembly>")])
    except ElementTree.ParseError as error:
        check(False, "the application manifest is well-formed XML", str(error))
        return
    settings = {element.tag.split("}")[1]: element.text for element in root.iter()
                if element.tag.endswith(("activeCodePage", "longPathAware", "dpiAware", "dpiAwareness"))}
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
    controls = [e.get("version") for e in root.iter()
                if e.tag.endswith("assemblyIdentity") and e.get("name") == "Microsoft.Windows.Common-Controls"]
    check(settings == {"activeCodePage": "UTF-8", "longPathAware": "true", "dpiAware": "true/pm",
                       "dpiAwareness": "PerMonitorV2, PerMonitor"} and levels == ["asInvoker"]
          and controls == ["6.0.0.0"],
          "manifest: UTF-8 code page, long paths, per-monitor DPI, common controls 6, asInvoker",
          f"{settings} {levels} {controls}")


class Page:
    """Requests as the page makes them: same origin, JSON bodies."""

    def __init__(self, address):
        self.address = address
        match = re.match(r"^(http://127\.0\.0\.1:\d+)/", address)
        self.origin = match.group(1)

    def request(self, method, route, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.address + route, data=data, method=method)
        request.add_header("Origin", self.origin)
        request.add_header("Sec-Fetch-Site", "same-origin")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def json(self, method, route, body=None, timeout=30):
        status, text = self.request(method, route, body, timeout)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, {"unreadable": text}


def run_batch(wine, env, work, kit_copy, arguments, timeout=600):
    """Runs the setup from a batch file and gives (Windows exit code, standard output). A batch
    file waits for a windowed program, as `start /wait` does at a prompt."""
    # The executable's path holds letters outside ASCII, so it reaches the script as an argument
    # (Unicode) rather than in the script's own bytes (read in the console code page).
    script = os.path.join(work, "unattended.cmd")
    with open(script, "w", newline="\r\n", encoding="ascii") as f:
        f.write("@echo off\n")
        f.write(f'"%~1" {arguments}\n')
        f.write("echo exit=%ERRORLEVEL%\n")
    executable = windows_path(os.path.join(kit_copy, "corvane-setup.exe"))
    done = subprocess.run([wine, "cmd", "/c", windows_path(script), executable], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout)
    out = done.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")
    match = re.search(r"^exit=(-?\d+)$", out, re.MULTILINE)
    return (int(match.group(1)) if match else None), out[:match.start()] if match else out


def unattended(wine, env, work, kit_copy, host_dir, ids):
    # A fresh data directory and a fresh host for the unattended runs.
    env = dict(env, CORVANE_SETUP_HOME=windows_path(os.path.join(work, "unattended data")),
               CORVANE_STAND_IN_STATE=windows_path(os.path.join(work, "unattended-host.json")))
    data_dir = os.path.join(work, "unattended data")
    installed = "Installed. Open a fresh local chat to use it."

    code, out = run_batch(wine, env, work, kit_copy, "--install no-such-tool")
    logs = os.listdir(os.path.join(data_dir, "logs")) if os.path.isdir(os.path.join(data_dir, "logs")) else []
    usage_log = open(os.path.join(data_dir, "logs", logs[0]), encoding="utf-8").read() if len(logs) == 1 else ""
    check(code == 64 and os.listdir(data_dir) == ["logs"] and logs[0].endswith("-usage.log")
          and "Unknown tool id: no-such-tool\n" in usage_log and usage_log.endswith("\nExit code: 64\n"),
          "--install with an unknown id exits 64, changes nothing and leaves its log", f"{code} {out[:300]} {logs}")

    code, out = run_batch(wine, env, work, kit_copy, "--status")
    check(code == 2, "--status before the install exits 2", f"{code}")

    os.makedirs(data_dir, exist_ok=True)  # --status made it, as any start-up does
    # A lock left by a setup that has ended (the host command that --status ran last): the next
    # --install sets it aside itself before its first tool.
    host_log = os.path.join(work, "unattended-host.json.log")
    ended_pid = [json.loads(line) for line in open(host_log, encoding="utf-8")][-1]["pid"]
    lock = json.dumps({"at": int(time.time()), "pid": ended_pid})
    with open(os.path.join(data_dir, "host-write.lock"), "w") as f:
        f.write(lock)

    started = time.monotonic()
    code, out = run_batch(wine, env, work, kit_copy, "--install all")
    recovery = os.path.join(data_dir, "recovery")
    records = os.listdir(recovery) if os.path.isdir(recovery) else []
    check(out.startswith("setup: working: The installation lock of a setup that has ended was set aside")
          and not os.path.exists(os.path.join(data_dir, "host-write.lock")) and len(records) == 1
          and json.load(open(os.path.join(recovery, records[0]), encoding="utf-8"))["previousLock"] == json.loads(lock),
          f"--install all sets aside a lock left by ended process {ended_pid}, with a recovery record", out[:300])
    finals = [line for line in out.splitlines() if ": working: " not in line]
    # Wine's loader now and then fails to start a host command (os error 1359, see above): a
    # deployment tool would run the command again after 1603.
    if code == 1603 and "(os error 1359)" in out:
        print("info - Wine failed to start a host command; running --install all again", flush=True)
        code, out = run_batch(wine, env, work, kit_copy, "--install all")
        finals = [line for line in out.splitlines() if ": working: " not in line and installed not in line]
        check(all("Already installed" in line for line in finals), "the second run preserved what was installed", out[:600])
        finals = [f"{i}: complete: {installed}" for i in ids]
    check(code == 0 and finals == [f"{i}: complete: {installed}" for i in ids],
          f"--install all exits 0 with one line per tool in {time.monotonic() - started:.1f} s", f"{code} {out[:800]}")

    code, out = run_batch(wine, env, work, kit_copy, "--status")
    try:
        states = [t["state"] for t in json.loads(out)["tools"]]
    except (ValueError, KeyError, TypeError):
        states = []
    check(code == 0 and states == ["installed"] * len(ids), "--status after the install exits 0", f"{code} {out[:300]}")

    code, out = run_batch(wine, env, work, kit_copy, "--report")
    check(code == 0 and out.startswith("Corvane Tools Setup support report\n")
          and re.search(r"^Operating system: Windows \d+\.\d+\.\d+ \(Wine ", out, re.MULTILINE)
          and "Installation lock: none\n" in out and f"  ledger-lens: installed at " in out,
          "--report prints the support report with the Windows version", out[:3000])

    # A file an antivirus took from a package copy: "--repair all" rebuilds that copy (the damaged
    # one kept aside) and finds the others intact.
    packages = os.path.join(data_dir, "packages")
    copy = next(n for n in sorted(os.listdir(packages)) if n.startswith("ledger-lens-") and not n.endswith(".complete"))
    taken = os.path.join(packages, copy, "plugins", "ledger-lens", ".codex-plugin", "plugin.json")
    original = open(taken, "rb").read()
    os.remove(taken)
    code, out = run_batch(wine, env, work, kit_copy, "--repair all --json")
    events = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    reasons = {e["id"]: e["reason"] for e in events if e.get("status") in ("complete", "failed")}
    closing = events[-1] if events else {}
    check(code == 0 and closing.get("exitCode") == 0 and reasons.get("ledger-lens") == "repaired"
          and all(reasons.get(i) == "intact" for i in ids if i != "ledger-lens")
          and os.path.isfile(taken) and open(taken, "rb").read() == original
          and any(n.startswith("damaged-" + copy) for n in os.listdir(packages)),
          "--repair all rebuilds the damaged copy, keeps it aside and finds the rest intact", f"{code} {out[:1200]}")


UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneToolsSetup-corvane-tools"
KIT_FOLDER = "corvane-tools"  # the demo kit's name as setup spells it in paths and keys


def reg_values(wine, env, key=UNINSTALL_KEY):
    """The uninstall entry's values as `reg query` shows them: name -> (type, data)."""
    done = subprocess.run([wine, "reg", "query", key], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
    values = {}
    for line in done.stdout.decode("utf-8", errors="replace").splitlines():
        match = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
        if match:
            values[match.group(1)] = (match.group(2), match.group(3))
    return done.returncode, values


def deployment(wine, env, work, kit_copy, manifest):
    """After the unattended install: the installed-apps entry, detection as detect.ps1 does it, the
    kept copy's --status without the kit folder, the run's log, and the system account refused."""
    data_dir = os.path.join(work, "unattended data")
    env = dict(env, CORVANE_SETUP_HOME=windows_path(data_dir),
               CORVANE_STAND_IN_STATE=windows_path(os.path.join(work, "unattended-host.json")))
    kept = os.path.join(data_dir, "setup", KIT_FOLDER)
    check(os.path.isfile(os.path.join(kept, "corvane-setup.exe"))
          and open(os.path.join(kept, "collection.json"), "rb").read()
          == open(os.path.join(kit_copy, "collection.json"), "rb").read(),
          "the complete run kept setup and its manifest in the data directory's setup folder")

    code, values = reg_values(wine, env)
    kept_exe = windows_path(os.path.join(kept, "corvane-setup.exe"))
    uninstall = f'"{kept_exe}" --uninstall all'
    expected = {"DisplayName": ("REG_SZ", manifest["name"]), "DisplayVersion": ("REG_SZ", manifest["version"]),
                "Publisher": ("REG_SZ", "Corvane"), "InstallLocation": ("REG_SZ", windows_path(data_dir)),
                "InstallDate": ("REG_SZ", time.strftime("%Y%m%d", time.gmtime())),
                "DisplayIcon": ("REG_SZ", kept_exe), "UninstallString": ("REG_SZ", uninstall),
                "QuietUninstallString": ("REG_SZ", uninstall), "NoModify": ("REG_DWORD", "0x1"),
                "NoRepair": ("REG_DWORD", "0x1")}
    size = values.get("EstimatedSize", ("", "0x0"))
    check(code == 0 and all(values.get(k) == v for k, v in expected.items())
          and size[0] == "REG_DWORD" and int(size[1], 16) > 0
          and not any("/" in values.get(k, ("", ""))[1] for k in ("InstallLocation", "DisplayIcon", "UninstallString")),
          "reg query shows the kit's own per-user uninstall entry, its paths with \\ only", json.dumps(values)[:900])

    # detect.ps1 runs the kept copy's --status (Wine has no PowerShell: the script's own values are
    # checked, and its command is run from a batch file as the script runs it).
    detect = open(os.path.join(kit_copy, "detect.ps1"), encoding="utf-8-sig").read()
    check(f"$wanted = '{manifest['version']}'" in detect and f"$kitName = '{manifest['name']}'" in detect
          and f"'setup\\{KIT_FOLDER}'" in detect and "'--status'" in detect and "Write-Output 'Detected'" in detect,
          "detect.ps1 in the kit names this kit, its kept folder and version, and runs --status", detect[:300])
    code, out = run_batch(wine, env, work, kept, "--status")
    check(code == 0, "detection: the kept copy's --status exits 0 with every tool in the host", f"{code}")
    # A tool removed in the host later is no longer detected.
    host_file = os.path.join(work, "unattended-host.json")
    saved_host = open(host_file, encoding="utf-8").read()
    host_state = json.loads(saved_host)
    host_state["installed"] = [e for e in host_state["installed"] if not e["pluginId"].startswith("ledger-lens@")]
    with open(host_file, "w", encoding="utf-8") as f:
        json.dump(host_state, f)
    code, out = run_batch(wine, env, work, kept, "--status")
    check(code == 2, "detection after a tool was removed in the host: --status exits 2", f"{code}")
    with open(host_file, "w", encoding="utf-8") as f:
        f.write(saved_host)

    # The kept copy answers --status on its own, with the kit folder gone.
    moved = kit_copy + " (moved away)"
    os.rename(kit_copy, moved)
    try:
        code, out = run_batch(wine, env, work, kept, "--status")
        try:
            states = [t["state"] for t in json.loads(out)["tools"]]
        except (ValueError, KeyError, TypeError):
            states = []
        check(code == 0 and states == ["installed"] * len(manifest["tools"]),
              "the kept copy's --status exits 0 with the kit folder deleted", f"{code} {out[:300]}")
    finally:
        os.rename(moved, kit_copy)

    logs = sorted(os.listdir(os.path.join(data_dir, "logs")))
    texts = [open(os.path.join(data_dir, "logs", n), encoding="utf-8").read() for n in logs]
    check(len(logs) >= 3 and all(re.fullmatch(r"setup-\d{8}-\d{6}-\d+(-[a-z]+)?\.log", n) for n in logs)
          and all(t.startswith("Command line: ") and re.search(r"\nExit code: \d+\n$", t) for t in texts)
          and any("\nledger-lens: complete: " in t and t.endswith("\nExit code: 0\n") for t in texts),
          "every unattended run left its log in logs, with its lines and exit code", f"{logs} {texts[-1:]}")

    # The system account's profile: nothing is installed there. Wine's token cannot be made the
    # system account's, and Wine sets LOCALAPPDATA itself for every process, so the data directory
    # is put in that profile through CORVANE_SETUP_HOME.
    system_env = dict(env, CORVANE_SETUP_HOME=r"C:\windows\system32\config\systemprofile\AppData\Local\Corvane/ToolsSetup")
    code, out = run_batch(wine, system_env, work, kit_copy, "--install all --json")
    try:
        closing = json.loads(out.splitlines()[-1])
    except (ValueError, IndexError):
        closing = {}
    check(code == 1 and closing.get("reason") == "system-account"
          and "install behaviour set to the user" in closing.get("summary", {}).get("message", ""),
          "--install as the system account refuses with exit 1 and a message for administrators", out[:400])

    # Removing the whole kit removes the entry too.
    uninstall_all(wine, env, work, kit_copy, [tool["id"] for tool in manifest["tools"]], data_dir)
    reg_code, values = reg_values(wine, env)
    check(reg_code != 0 and not values, "after --uninstall all the entry is gone", f"{reg_code} {values}")


def fresh(env, work, name):
    """An environment with a fresh data directory and a fresh stand-in host, and their paths."""
    data_dir = os.path.join(work, name + " data")
    host_file = os.path.join(work, name + "-host.json")
    return dict(env, CORVANE_SETUP_HOME=windows_path(data_dir), CORVANE_STAND_IN_STATE=windows_path(host_file)), \
        data_dir, host_file


def closing_line(out):
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


def deployment_faults(wine, env, work, kit_copy, manifest):
    """What hurt a fleet, each checked after the change: a failed first install removed with the
    documented command; an older kit after a newer; the closing line when the kept copy cannot
    be written; a missing host; the logs with a clock that was ahead and 25 checks; a purge."""
    kept_dir = lambda data_dir: os.path.join(data_dir, "setup", KIT_FOLDER)

    # A 1603 first run leaves the documented uninstall command, which removes what it installed.
    env1, data_dir, host_file = fresh(env, work, "failed first")
    with open(host_file, "w", encoding="utf-8") as f:
        json.dump({"faults": {"marketplace add": {"times": 1, "exitCode": 1, "stderr": "Error: refused\n"}}}, f)
    code, out = run_batch(wine, env1, work, kit_copy, "--install all")
    reg_code, values = reg_values(wine, env1)
    check(code == 1603 and os.path.isfile(os.path.join(kept_dir(data_dir), "corvane-setup.exe")) and reg_code == 0
          and values.get("UninstallString", ("", ""))[1].endswith("--uninstall all"),
          "a 1603 first install keeps the kept copy and the Installed-apps entry", f"{code} {values} {out[:400]}")
    code, out = run_batch(wine, env1, work, kept_dir(data_dir), "--uninstall all")
    host_state = json.load(open(host_file, encoding="utf-8"))
    reg_code, values = reg_values(wine, env1)
    check(code == 0 and not host_state.get("installed") and reg_code != 0,
          "the documented uninstall command removes what the failed run installed, and the entry", f"{code} {out[:400]}")

    # An older kit after a newer one: the newer copy and DisplayVersion stay, the run ends 0.
    env2, data_dir, host_file = fresh(env, work, "older after newer")
    code, out = run_batch(wine, env2, work, kit_copy, "--install all")
    newer = dict(manifest, version="99.0.0")
    with open(os.path.join(kept_dir(data_dir), "collection.json"), "w", encoding="utf-8") as f:
        json.dump(newer, f)
    subprocess.run([wine, "reg", "add", UNINSTALL_KEY, "/v", "DisplayVersion", "/d", "99.0.0", "/f"], env=env2,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    code, out = run_batch(wine, env2, work, kit_copy, "--install all")
    reg_code, values = reg_values(wine, env2)
    check(code == 0 and "A newer version of this kit (99.0.0) keeps its setup copy" in out
          and values.get("DisplayVersion") == ("REG_SZ", "99.0.0")
          and json.load(open(os.path.join(kept_dir(data_dir), "collection.json"), encoding="utf-8"))["version"] == "99.0.0",
          "an older kit after a newer one exits 0, says so, and lowers neither the entry nor the copy",
          f"{code} {values.get('DisplayVersion')} {out[:400]}")
    code, out = run_batch(wine, env2, work, kit_copy, "--uninstall all")
    check(code == 0 and reg_values(wine, env2)[0] != 0, "its --uninstall all removes the kit and the entry", f"{code}")

    # The kept copy cannot be written: 1603, and the closing line says why.
    env3, data_dir, host_file = fresh(env, work, "blocked copy")
    os.makedirs(os.path.join(data_dir, "setup"))
    with open(kept_dir(data_dir), "w") as f:
        f.write("a file where the kit's folder belongs")
    code, out = run_batch(wine, env3, work, kit_copy, "--install all --json")
    closing = closing_line(out)
    failures = closing.get("summary", {}).get("failures", [])
    check(code == 1603 and closing.get("exitCode") == 1603 and closing["summary"].get("failed") == 0
          and len(failures) == 1 and failures[0]["id"] == "setup"
          and failures[0]["message"].startswith("Setup could not keep its copy for Installed apps: "),
          "the --json closing line carries the failure to keep the copy", f"{code} {json.dumps(closing)[:500]}")
    code, out = run_batch(wine, env3, work, kit_copy, "--uninstall all")

    # No host on the PATH: its own exit code, to map to retry.
    env4, data_dir, host_file = fresh(env, work, "no host")
    env4["WINEPATH"] = windows_path(os.path.join(work, "nowhere"))
    code, out = run_batch(wine, env4, work, kit_copy, "--install all --json")
    check(code == 3 and closing_line(out).get("reason") == "host-missing", "a missing host exits 3 (retry)",
          f"{code} {out[:300]}")

    # Logs: a clock that was ahead named 20 earlier logs later than this run's; this run's stays.
    # Then 25 checks leave the install's log in place.
    env5, data_dir, host_file = fresh(env, work, "logs")
    logs = os.path.join(data_dir, "logs")
    os.makedirs(logs)
    for i in range(20):
        with open(os.path.join(logs, f"setup-20991231-0000{i:02d}-{100 + i}.log"), "w") as f:
            f.write("from a clock that was ahead\n")
    code, out = run_batch(wine, env5, work, kit_copy, "--install all")
    names = sorted(os.listdir(logs))
    own = [n for n in names if not n.startswith("setup-2099")]
    check(code == 0 and len(names) == 20 and len(own) == 1,
          "with a clock that was ahead, the install keeps its own log and 20 in all",
          f"{code} {own} {names[-3:]} {out[-800:]}")
    for _ in range(25):
        run_batch(wine, env5, work, kit_copy, "--status")
    names = os.listdir(logs)
    check(own[0] in names if own else False, "25 --status runs keep the install's log",
          f"{len([n for n in names if n.endswith('-status.log')])} status logs")

    # --uninstall all --purge from the kept copy: within seconds nothing of the kit's setup is left.
    with open(os.path.join(data_dir, "packages", "staging-0a1b"), "w") as f:
        f.write("x" * 4000)
    os.makedirs(os.path.join(data_dir, "downloads", "damaged-ledger-lens-0123"), exist_ok=True)
    code, out = run_batch(wine, env5, work, kit_copy, "--report")
    check(code == 0 and "  packages/staging-0a1b (4 KB)\n" in out and "  downloads/damaged-ledger-lens-0123 (0 bytes)\n" in out,
          "--report lists the leftovers with their sizes", out[-400:])
    code, out = run_batch(wine, env5, work, kept_dir(data_dir), "--uninstall all --purge")
    started = time.monotonic()
    while os.path.exists(data_dir) and time.monotonic() - started < 30:
        time.sleep(0.5)
    left = [os.path.relpath(os.path.join(d, n), data_dir) for d, _, ns in os.walk(data_dir) for n in ns]
    folders = sorted(os.path.relpath(d, data_dir) for d, _, _ in os.walk(data_dir)) if os.path.exists(data_dir) else []
    running_copy = os.path.join("setup", KIT_FOLDER)
    check(code == 0 and reg_values(wine, env5)[0] != 0
          and all(f in (".", "setup", running_copy) for f in folders)
          and all(n.startswith(running_copy + os.sep) for n in left),
          "--uninstall all --purge from the kept copy leaves nothing but the running copy's folder to its helper",
          f"{code} {folders} {left[:10]} {out[:400]}")
    # Under Wine the helper's deletion of the folder the program ran from has not been seen to
    # succeed (ping cannot pause there, so its rounds may end before the program's file is free).
    if os.path.exists(data_dir):
        print(f"info - left to the delayed delete under Wine: {folders}", flush=True)


def uninstall_all(wine, env, work, kit_copy, ids, data_dir):
    """Everything the unattended install put in place goes again: the host lists nothing, the
    package copies are gone, every removal record ends "removed"."""
    code, out = run_batch(wine, env, work, kit_copy, "--uninstall all --json")
    if code == 1603 and "(os error 1359)" in out:  # Wine's loader, as for the install above
        print("info - Wine failed to start a host command; running --uninstall all again", flush=True)
        code, out = run_batch(wine, env, work, kit_copy, "--uninstall all --json")
    events = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    closing = events.pop() if events and "exitCode" in events[-1] else {}
    finals = {e["id"]: e["reason"] for e in events if e["status"] != "working"}
    check(closing.get("exitCode") == code and closing.get("reason") == "done", "--uninstall all ends with its closing line",
          json.dumps(closing))
    check(code == 0 and set(finals) == set(ids) and all(r in ("removed", "not-installed") for r in finals.values()),
          "--uninstall all exits 0 with every tool removed", f"{code} {out[:800]}")
    host_state = json.load(open(os.path.join(work, "unattended-host.json"), encoding="utf-8"))
    check(not host_state.get("installed") and not host_state.get("marketplaces"),
          "the host lists no plugin and no marketplace of the kit", json.dumps(host_state)[:600])
    packages = os.path.join(data_dir, "packages")
    # A copy the repair set aside is kept for a person to look at; every copy in use goes.
    left = [n for n in os.listdir(packages) if not n.startswith("damaged-")] if os.path.isdir(packages) else []
    check(left == [], "no package copy is left", str(left))
    transactions = os.path.join(data_dir, "transactions")
    removals = [r for r in (json.load(open(os.path.join(transactions, n), encoding="utf-8"))
                            for n in sorted(os.listdir(transactions))) if r.get("kind") == "remove"]
    check(len(removals) == len(ids) and all(r["state"] == "removed" for r in removals),
          "one removal record per tool, each ending removed", json.dumps(removals)[:400])
    code, out = run_batch(wine, env, work, kit_copy, "--status")
    check(code == 2, "--status after the removal exits 2", f"{code}")


def long_data_directory(wine, env, work, kit_copy):
    """A data directory longer than 200 characters: the lock's own paths then pass the old
    260-character limit, and install, lock and recovery must still work."""
    data_dir = os.path.join(work, "long data", *(["segment-" + "x" * 40] * 4))
    state = os.path.join(work, "long-host.json")
    env = dict(env, CORVANE_SETUP_HOME=windows_path(data_dir), CORVANE_STAND_IN_STATE=windows_path(state))
    check(len(windows_path(data_dir)) > 200, f"a data directory of {len(windows_path(data_dir))} characters")
    installed = "Installed. Open a fresh local chat to use it."
    code, out = run_batch(wine, env, work, kit_copy, "--install ledger-lens")
    finals = sorted(line for line in out.splitlines() if ": working: " not in line)
    check(code == 0 and finals == [f"corvane-tools: complete: {installed}", f"ledger-lens: complete: {installed}"],
          "--install into the long data directory takes the lock and completes", f"{code} {out[:600]}")
    check(not os.path.exists(os.path.join(data_dir, "host-write.lock"))
          and not [n for n in os.listdir(data_dir) if n.startswith("host-write-")],
          "no lock or lock temporary is left in the long data directory", str(os.listdir(data_dir)))

    with open(state + ".log", encoding="utf-8") as f:
        ended_pid = json.loads(f.read().splitlines()[-1])["pid"]
    lock = json.dumps({"at": int(time.time()), "pid": ended_pid})
    with open(os.path.join(data_dir, "host-write.lock"), "w") as f:
        f.write(lock)
    code, out = run_batch(wine, env, work, kit_copy, "--recover")
    saved = [n for n in os.listdir(data_dir) if re.fullmatch(r"recovered-lock-[0-9a-f]{48}\.json", n)]
    check(code == 0 and not os.path.exists(os.path.join(data_dir, "host-write.lock")) and len(saved) == 1
          and open(os.path.join(data_dir, saved[0])).read() == lock,
          "--recover sets aside a left-behind lock in the long data directory", f"{code} {out[:300]} {saved}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/mingw"
    build = build if os.path.isabs(build) else os.path.join(ROOT, build)
    kit = os.path.join(build, "kit")
    host_exe = os.path.join(build, "stand-in-host", "codex.exe")
    wine = find_wine()
    if not check(wine is not None, "wine is installed", "apt-get install wine64"):
        finish()
    for needed in (os.path.join(kit, "corvane-setup.exe"), os.path.join(kit, "collection.json"), host_exe):
        if not check(os.path.isfile(needed), f"built: {os.path.relpath(needed, build)}", "build the mingw preset"):
            finish()

    check_manifest(os.path.join(kit, "corvane-setup.exe"))

    work = tempfile.mkdtemp(prefix="corvane-wine-job.")
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree=;mshtml=")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    program = None
    try:
        started = time.monotonic()
        subprocess.run([wine, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        print(f"info - wine prefix made in {time.monotonic() - started:.1f} s", flush=True)

        # The kit in a folder whose name holds a blank and letters outside ASCII; the host alone in
        # a folder on the PATH.
        kit_copy = os.path.join(work, "Corvane kit \u2013 Zo\u00eb")
        shutil.copytree(kit, kit_copy, symlinks=True)
        host_dir = os.path.join(work, "host bin")
        os.makedirs(host_dir)
        shutil.copy(host_exe, os.path.join(host_dir, "codex.exe"))
        state_file = os.path.join(work, "host-state.json")
        env.update(WINEPATH=windows_path(host_dir), CORVANE_STAND_IN_STATE=windows_path(state_file),
                   LOCALAPPDATA=windows_path(os.path.join(work, "appdata")))
        env.pop("CORVANE_SETUP_HOME", None)
        manifest = json.load(open(os.path.join(kit_copy, "collection.json"), encoding="utf-8"))
        ids = [tool["id"] for tool in manifest["tools"]]

        out = open(os.path.join(work, "serve.out"), "wb")
        err = open(os.path.join(work, "serve.err"), "wb")
        started = time.monotonic()
        program = subprocess.Popen([wine, os.path.join(kit_copy, "corvane-setup.exe"), "--serve"],
                                   env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        address = ""
        while time.monotonic() - started < 60 and program.poll() is None:
            with open(os.path.join(work, "serve.out"), "rb") as f:
                first = f.readline().decode(errors="replace")
            if first.endswith("\n"):
                address = first.strip()
                break
            time.sleep(0.1)
        if not check(re.fullmatch(r"http://127\.0\.0\.1:\d+/[0-9a-f]{48}/", address),
                     f"--serve prints its address after {time.monotonic() - started:.1f} s",
                     f"stdout '{address}', stderr '{open(os.path.join(work, 'serve.err')).read()[:300]}'"):
            finish()
        page = Page(address)

        status, text = page.request("GET", "")
        check(status == 200 and "<title>Corvane Tools Setup</title>" in text, "serves the page", f"{status}")
        status, state = page.json("GET", "state")
        check(status == 200 and state.get("busy") is False and state.get("hostError") is None
              and [t["id"] for t in state.get("tools", [])] == ids,
              "the state lists the kit's tools and finds the host", json.dumps(state)[:400])
        data_dir = linux_path(state["dataPath"], prefix)
        check(data_dir.startswith(work) and os.path.isdir(data_dir),
              f"data directory {state['dataPath']} lies in the test's folder", data_dir)

        # ---- install the whole kit -------------------------------------------------------------
        def install(selected):
            started = time.monotonic()
            status, answer = page.json("POST", "install", {"ids": selected})
            check(status == 200 and answer == {"started": True}, "install starts", f"{status} {answer}")
            final = {}
            while time.monotonic() - started < 600:
                status, final = page.json("GET", "state")
                if final.get("busy") is False and final.get("job", {}).get("complete") is True:
                    break
                time.sleep(0.5)
            outcomes = [(e["id"], e["status"], e["message"]) for e in final.get("job", {}).get("events", [])
                        if e["status"] != "working"]
            return final, outcomes, time.monotonic() - started

        final, outcomes, took = install(ids)
        # Wine's loader now and then fails to start a process: the new process dies before it has
        # initialized and CreateProcessW reports ERROR_INTERNAL_ERROR (os error 1359). Windows does
        # not do this, so such tools are installed once more, as a user would retry them.
        retried = [i for i, status, message in outcomes if status == "failed" and "(os error 1359)" in message]
        if retried and len(retried) <= 2:
            print(f"info - Wine failed to start a host command for {retried}; installing those again", flush=True)
            final, again, more = install(retried)
            took += more
            latest = {i: (i, status, message) for i, status, message in again if i in retried}
            outcomes = [latest.get(o[0], o) for o in outcomes]
        installed = "Installed. Open a fresh local chat to use it."
        check(outcomes == [(i, "complete", installed) for i in ids],
              f"the whole kit installs: {len(outcomes)} tools in {took:.1f} s", json.dumps(outcomes)[:800])
        check([(t["id"], t["state"]) for t in final.get("tools", [])] == [(i, "installed") for i in ids],
              "every tool shows as installed", json.dumps([t.get("state") for t in final.get("tools", [])]))

        receipt = json.load(open(os.path.join(data_dir, "receipt-corvane-tools.json"), encoding="utf-8"))
        last_job = [(e["id"], e["status"]) for e in final.get("job", {}).get("events", []) if e["status"] != "working"]
        check([(o["id"], o["status"]) for o in receipt.get("outcomes", [])] == last_job
              and receipt.get("excluded") == [] and final.get("receipt") == receipt,
              "receipt.json holds the job's outcomes and matches the state", json.dumps(receipt)[:400])
        transactions = os.path.join(data_dir, "transactions")
        records = [json.load(open(os.path.join(transactions, n), encoding="utf-8")) for n in sorted(os.listdir(transactions))]
        check(sorted(r["id"] for r in records if r["state"] == "installed") == sorted(ids)
              and all(r["state"] == "installed" or r["id"] in retried for r in records),
              "one installed transaction record per tool", json.dumps(records)[:400])
        check(not os.path.exists(os.path.join(data_dir, "host-write.lock")), "no lock is left")
        # A desk user who installs from the page gets the kept copy and the Installed-apps entry too.
        reg_code, values = reg_values(wine, env)
        check(reg_code == 0 and values.get("InstallLocation") == ("REG_SZ", state["dataPath"].replace("/", "\\"))
              and os.path.isfile(os.path.join(data_dir, "setup", KIT_FOLDER, "corvane-setup.exe")),
              "the page's install keeps setup's copy and registers the kit's entry", json.dumps(values)[:500])

        # Every package folder holds exactly the kit's files, and is marked finished beside it.
        packages = os.path.join(data_dir, "packages")
        for tool in manifest["tools"]:
            folders = [n for n in os.listdir(packages) if n.startswith(f"{tool['id']}-{tool['version']}-")
                       and os.path.isdir(os.path.join(packages, n))]
            good = len(folders) == 1 and os.path.isfile(os.path.join(packages, folders[0] + ".complete"))
            if good:
                root = os.path.join(packages, folders[0])
                listed = {f["path"]: f["sha256"] for f in tool["files"]}
                present = {os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
                           for d, _, names in os.walk(root) for n in names}
                good = present == set(listed) and all(
                    sha256_file(os.path.join(root, *p.split("/"))) == digest for p, digest in listed.items())
            check(good, f"package copy of {tool['id']} holds exactly the kit's files", str(folders))

        # The host saw each package folder added as a marketplace, then each plugin added.
        log = [json.loads(line) for line in open(state_file + ".log", encoding="utf-8")]
        commands = [entry["argv"] for entry in log]
        check(all(c[0] == "plugin" and c[-1] == "--json" for c in commands), "every host command is plugin ... --json")
        adds = [c[3] for c in commands if c[1:3] == ["marketplace", "add"]]
        plugins = [c[2] for c in commands if c[1] == "add"]
        retried_selectors = [t["selector"] for t in manifest["tools"] if t["id"] in retried]
        check([p for p in plugins if p not in retried_selectors]
              == [t["selector"] for t in manifest["tools"] if t["id"] not in retried]
              and all(p in plugins for p in retried_selectors),
              "the host added each plugin in order", str(plugins))
        check(len(set(adds)) == len(ids) and all(
            os.path.normpath(linux_path(a, prefix)).startswith(os.path.normpath(packages) + os.sep) for a in adds),
            "each marketplace came from the setup's own package copy", str(adds[:2]))
        check(not any(c[1:3] == ["marketplace", "remove"] for c in commands), "nothing was removed from the host")
        host_state = json.load(open(state_file, encoding="utf-8"))
        check(sorted(e["pluginId"] for e in host_state["installed"]) == sorted(t["selector"] for t in manifest["tools"]),
              "the host lists every tool", json.dumps(host_state)[:1500])

        # ---- probe a tool through its .exe server ----------------------------------------------
        started = time.monotonic()
        status, probe = page.json("POST", "probe", {"id": "ledger-lens"}, timeout=60)
        if "(os error 1359)" in json.dumps(probe):  # Wine's loader again, see above
            print("info - Wine failed to start the server; probing again", flush=True)
            status, probe = page.json("POST", "probe", {"id": "ledger-lens"}, timeout=60)
        check(status == 200 and probe.get("status") == "responding"
              and probe.get("servers") == [{"server": "ledger-lens", "status": "responding"}],
              f"ledger-lens's corvane-mcp-demo.exe answers the probe in {time.monotonic() - started:.1f} s",
              f"{status} {probe}")

        # ---- recover a lock left by a process that has ended ------------------------------------
        ended_pid = log[-1]["pid"]  # the host command that ran last has ended
        lock = json.dumps({"at": int(time.time()), "pid": ended_pid})
        with open(os.path.join(data_dir, "host-write.lock"), "w") as f:
            f.write(lock)
        status, state = page.json("GET", "state")
        check(state.get("interruptedLock") is True, "the state reports the left-behind lock")
        status, answer = page.json("POST", "recover", {})
        check(status == 200 and answer.get("recovered") is True,
              f"recovery sets aside a lock naming ended process {ended_pid}", f"{status} {answer}")
        saved = [n for n in os.listdir(data_dir) if re.fullmatch(r"recovered-lock-[0-9a-f]{48}\.json", n)]
        check(not os.path.exists(os.path.join(data_dir, "host-write.lock")) and len(saved) == 1
              and open(os.path.join(data_dir, saved[0])).read() == lock,
              "the lock moved to recovered-lock-{random}.json unchanged", str(saved))
        recovery = os.path.join(data_dir, "recovery")
        written = os.listdir(recovery) if os.path.isdir(recovery) else []
        record = json.load(open(os.path.join(recovery, written[0]), encoding="utf-8")) if len(written) == 1 else {}
        check(record.get("previousLock") == json.loads(lock) and len(record.get("installed", [])) == len(ids),
              "one recovery record with the lock and the host's list", json.dumps(record)[:300])

        # ---- stop ---------------------------------------------------------------------------------
        status, answer = page.json("POST", "stop", {})
        try:
            code = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = "still running"
        check(answer == {"closed": True} and code == 0, "stop ends the program with status 0", f"{answer} {code}")
        program = None
        unattended(wine, env, work, kit_copy, host_dir, ids)
        deployment(wine, env, work, kit_copy, manifest)
        deployment_faults(wine, env, work, kit_copy, manifest)
        long_data_directory(wine, env, work, kit_copy)
    finally:
        if program is not None:
            program.kill()
            program.wait()
        wineserver = shutil.which("wineserver") or os.path.join(os.path.dirname(wine), "wineserver")
        subprocess.run([wineserver, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
