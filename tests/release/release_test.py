#!/usr/bin/env python3
"""scripts/release.sh on the demo kit's sources, end to end.

    tests/release/release_test.py [MINGW_BUILD_DIR]     default build/mingw (for the stand-in host)

Signs with a throwaway certificate made by the README's openssl commands; checks the artefacts
and their SHA256SUMS, the signature with `osslsigncode verify` (and that one changed byte fails
it), the zips' contents, that a second run (the executable linked again) gives the same bytes, and
that the executable from the offline zip installs the whole kit under Wine against the cross-built
stand-in host. Then releases a kit made from an empty folder by the README's steps (its npm
command, below a folder with a package.json of its own, with a local npm package; a skills-only
tool) in the same build folder, and checks its zip. The release build folder is
build/release-test.
"""
import filecmp
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "wine"))
import whole_job  # noqa: E402  (Wine helpers: finding wine, Windows paths, batch runs)

MINGW_BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "mingw")
RELEASE_BUILD = os.path.join(ROOT, "build", "release-test")
EPOCH = "1700000000"
STEM = "corvane-tools-0.2.1"


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def readme_block(marker):
    """The shell block after the README's comment "<!-- MARKER: ... -->"."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- " + re.escape(marker) + r":[^>]*-->\s*```sh\n(.*?)```", text, re.S)
    if not found:
        raise AssertionError(f"the README has no block marked {marker}")
    return found.group(1)


def readme_npm_command():
    """The README's worked example's npm command, as words."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = [line for line in f if line.startswith("npm install ")]
    if len(lines) != 1:
        raise AssertionError(f"the README should show one npm install command, not {len(lines)}")
    return lines[0].split()


TRIAL_SKILL = "---\nname: field-notes\ndescription: Turns rough notes into a short report.\n---\n\n# Field notes\n"
DIRECTORY_SKILL = "---\nname: corvane-tools\ndescription: Lists this kit's tools.\n---\n\n# Tools\n"


def make_trial_kit(work, windows_program):
    """A kit made from an empty folder by the README's steps: a tool whose node server comes from
    npm (a small local package, packed as the registry would serve it) started by a packaged
    node.exe (here any Windows program: nothing starts it), and a skills-only tool. The kit folder
    sits below a folder with a package.json of its own, where a plain npm install would go."""
    os.makedirs(work)
    with open(os.path.join(work, "package.json"), "w") as f:
        json.dump({"name": "unrelated-project", "version": "1.0.0"}, f)
    package = os.path.join(work, "tiny-server")
    os.makedirs(os.path.join(package, "lib"))
    with open(os.path.join(package, "package.json"), "w") as f:
        json.dump({"name": "tiny-mcp-server", "version": "1.2.0", "main": "lib/index.js",
                   "bin": {"tiny-mcp-server": "lib/index.js"}}, f)
    with open(os.path.join(package, "lib", "index.js"), "w") as f:
        f.write("#!/usr/bin/env node\nprocess.stdin.resume();\n")
    tarball = subprocess.run(["npm", "pack", "--silent"], cwd=package, check=True, capture_output=True,
                             text=True).stdout.strip().splitlines()[-1]
    kit = os.path.join(work, "my-kit")
    plugin = os.path.join(kit, "packages", "tiny", "plugins", "tiny")
    os.makedirs(os.path.join(plugin, "runtime"))
    command = readme_npm_command()
    command[-1] = os.path.join(package, tarball)  # the package the README names, from a local file
    subprocess.run(command, cwd=plugin, check=True, capture_output=True)
    shutil.copy(windows_program, os.path.join(plugin, "runtime", "node.exe"))
    for tool_id, text in (("corvane-tools", DIRECTORY_SKILL), ("field-notes", TRIAL_SKILL)):
        skill = os.path.join(kit, "packages", tool_id, "plugins", tool_id, "skills", tool_id)
        os.makedirs(skill)
        with open(os.path.join(skill, "SKILL.md"), "w") as f:
            f.write(text)
    tools = [
        {"id": "corvane-tools", "name": "Field Tools", "version": "2.3.0", "selector": "corvane-tools@field-tools",
         "server": False, "purpose": "Lists this kit's tools.", "prompt": "Show my tools."},
        {"id": "tiny", "name": "Tiny", "version": "1.2.0", "selector": "tiny@field-tiny",
         "purpose": "A tiny server.", "prompt": "Use the tiny server.",
         "mcpServers": {"tiny": {"type": "stdio", "command": "${PLUGIN_ROOT}/runtime/node.exe",
                                 "args": ["${PLUGIN_ROOT}/server/node_modules/tiny-mcp-server/lib/index.js"]}}},
        {"id": "field-notes", "name": "Field Notes", "version": "0.3.0", "selector": "field-notes@field-notes",
         "server": False, "purpose": "Tidies notes.", "prompt": "Tidy my notes."},
    ]
    with open(os.path.join(kit, "tools.json"), "w") as f:
        json.dump({"name": "Field Trial Kit", "maker": "Field Trials", "version": "2.3.0", "tools": tools}, f)
    return kit


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("osslsigncode", "openssl", "x86_64-w64-mingw32-g++-posix"):
            if not shutil.which(program):
                raise unittest.SkipTest(f"{program} is not installed")
        cls.dir = tempfile.TemporaryDirectory(prefix="corvane-release.")
        work = cls.dir.name
        # A throwaway code-signing certificate, made as the README says.
        subprocess.run(["bash", "-euo", "pipefail", "-c", readme_block("throwaway-certificate")], cwd=work, check=True,
                       capture_output=True)
        cls.cert = os.path.join(work, "signing.crt")
        pkcs12 = os.path.join(work, "signing.p12")
        password = os.path.join(work, "signing.pass")
        cls.env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, CORVANE_RELEASE_BUILD_DIR=RELEASE_BUILD,
                       CORVANE_SIGN_PKCS12=pkcs12, CORVANE_SIGN_PASSWORD_FILE=password)
        cls.first = os.path.join(work, "first")
        cls.printed = cls.release(cls.first)
        # The second run links the executable again from the same objects.
        os.remove(os.path.join(RELEASE_BUILD, "kit", "corvane-setup.exe"))
        cls.second = os.path.join(work, "second")
        cls.release(cls.second)
        # A kit maker's own kit, released in the same build folder.
        cls.trial_sources = make_trial_kit(os.path.join(work, "maker"), os.path.join(cls.first, "corvane-setup.exe"))
        cls.trial = os.path.join(work, "trial")
        cls.trial_printed = cls.release(cls.trial, cls.trial_sources, ["--jobs", "2"])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def release(cls, out, sources=os.path.join(ROOT, "tools", "demo-kit"), options=()):
        done = subprocess.run([os.path.join(ROOT, "scripts", "release.sh"), *options, sources, out],
                              env=cls.env, capture_output=True, text=True, timeout=1500)
        if done.returncode != 0:
            raise AssertionError(f"release.sh failed ({done.returncode}):\n{done.stderr[-3000:]}")
        # Each step says how long it took.
        for step in ("configure", "build", "sign", "packaging"):
            if not re.search(rf"^release: {step}( \(\d+ jobs\))? took \d+ s$", done.stderr, re.M):
                raise AssertionError(f"release.sh did not time its {step} step:\n{done.stderr[-3000:]}")
        if "--jobs" in options and f"release: build ({options[1]} jobs) took" not in done.stderr:
            raise AssertionError(f"release.sh did not build with {options[1]} jobs:\n{done.stderr[-3000:]}")
        return done.stdout

    def test_artefacts_are_listed_and_summed(self):
        names = [line.split(":")[0] for line in self.printed.splitlines()]
        archives = sorted(f"archives/{name}" for name in os.listdir(os.path.join(self.first, "archives")))
        self.assertEqual(len(archives), 11)
        self.assertEqual(sorted(names), sorted(["corvane-setup.exe", f"{STEM}-offline.zip", f"{STEM}-online.zip",
                                                "SHA256SUMS"] + archives))
        with open(os.path.join(self.first, "SHA256SUMS")) as f:
            sums = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)
        self.assertEqual(sorted(sums), sorted(set(names) - {"SHA256SUMS"}))
        for name, digest in sums.items():
            self.assertEqual(sha256_file(os.path.join(self.first, name)), digest, name)

    def test_signature_verifies_and_a_changed_byte_breaks_it(self):
        executable = os.path.join(self.first, "corvane-setup.exe")
        verify = ["osslsigncode", "verify", "-CAfile", self.cert]
        done = subprocess.run(verify + ["-in", executable], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The subject the README's commands give the certificate.
        subject = re.search(r'/CN=([^"]+)"', readme_block("throwaway-certificate")).group(1)
        self.assertIn(subject, done.stdout)
        tampered = os.path.join(self.dir.name, "tampered.exe")
        with open(executable, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 3] ^= 0x01
        with open(tampered, "wb") as f:
            f.write(data)
        done = subprocess.run(verify + ["-in", tampered], capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0, done.stdout)

    def test_zips_hold_the_kit(self):
        with zipfile.ZipFile(os.path.join(self.first, f"{STEM}-online.zip")) as online:
            self.assertEqual(sorted(online.namelist()), [f"{STEM}-online/", f"{STEM}-online/collection.json",
                                                         f"{STEM}-online/corvane-setup.exe",
                                                         f"{STEM}-online/detect.ps1"])
        with zipfile.ZipFile(os.path.join(self.first, f"{STEM}-offline.zip")) as offline:
            names = offline.namelist()
            self.assertEqual(names, sorted(names))
            top = {name.split("/")[1] for name in names if name.count("/") >= 1 and name.split("/")[1]}
            manifest = json.loads(offline.read(f"{STEM}-offline/collection.json"))
            self.assertEqual(top, {"collection.json", "corvane-setup.exe", "detect.ps1"} | {t["id"] for t in manifest["tools"]})
            # The zipped executable is the signed one, and every listed file is there as listed.
            with open(os.path.join(self.first, "corvane-setup.exe"), "rb") as signed:
                self.assertEqual(offline.read(f"{STEM}-offline/corvane-setup.exe"), signed.read())
            for tool in manifest["tools"]:
                for listed in tool["files"]:
                    data = offline.read(f"{STEM}-offline/{tool['payload']}/{listed['path']}")
                    self.assertEqual(hashlib.sha256(data).hexdigest(), listed["sha256"], listed["path"])
            self.assertTrue({info.date_time for info in offline.infolist()} == {(2023, 11, 14, 22, 13, 20)})

    def test_a_second_run_gives_the_same_bytes(self):
        comparison = filecmp.dircmp(self.first, self.second)
        self.assertEqual(comparison.left_only + comparison.right_only, [])
        for folder in (".", "archives"):
            names = sorted(os.listdir(os.path.join(self.first, folder)))
            same, different, errors = filecmp.cmpfiles(os.path.join(self.first, folder), os.path.join(self.second, folder),
                                                       [n for n in names if n != "archives"], shallow=False)
            self.assertEqual(different + errors, [], folder)

    def test_a_kit_made_from_an_empty_folder_releases(self):
        stem = "field-trial-kit-2.3.0"
        names = sorted(line.split(":")[0] for line in self.trial_printed.splitlines())
        # Offline only (no "download"): no online zip and no archives.
        self.assertEqual(names, sorted(["corvane-setup.exe", f"{stem}-offline.zip", "SHA256SUMS"]))
        done = subprocess.run(["osslsigncode", "verify", "-CAfile", self.cert, "-in",
                               os.path.join(self.trial, "corvane-setup.exe")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # npm installed into the tool's server folder, not into the project above the kit.
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.trial_sources), "node_modules")))
        with zipfile.ZipFile(os.path.join(self.trial, f"{stem}-offline.zip")) as offline:
            top = f"{stem}-offline"
            manifest = json.loads(offline.read(f"{top}/collection.json"))
            self.assertEqual(manifest["version"], "2.3.0")
            self.assertEqual([t["id"] for t in manifest["tools"]], ["corvane-tools", "tiny", "field-notes"])
            names = set(offline.namelist())
            for tool in manifest["tools"]:
                for listed in tool["files"]:
                    data = offline.read(f"{top}/{tool['payload']}/{listed['path']}")
                    self.assertEqual(hashlib.sha256(data).hexdigest(), listed["sha256"], listed["path"])
            server = f"{top}/tiny/plugins/tiny/server/node_modules/"
            self.assertIn(server + "tiny-mcp-server/lib/index.js", names)
            self.assertFalse([n for n in names if "/.bin/" in n], "no npm links in the kit")
            mcp = json.loads(offline.read(f"{top}/tiny/plugins/tiny/mcp.json"))
            self.assertEqual(mcp["mcpServers"]["tiny"]["command"], "${PLUGIN_ROOT}/runtime/node.exe")
            plugin = json.loads(offline.read(f"{top}/field-notes/plugins/field-notes/.codex-plugin/plugin.json"))
            self.assertEqual(plugin["skills"], "./skills/")
            self.assertEqual(plugin["author"], {"name": "Field Trials"})
            self.assertEqual(offline.read(f"{top}/field-notes/plugins/field-notes/skills/field-notes/SKILL.md").decode(),
                             TRIAL_SKILL)
            with open(os.path.join(self.trial, "corvane-setup.exe"), "rb") as signed:
                self.assertEqual(offline.read(f"{top}/corvane-setup.exe"), signed.read())

    def test_the_offline_kit_installs_under_wine(self):
        wine = whole_job.find_wine()
        host_exe = os.path.join(MINGW_BUILD, "stand-in-host", "codex.exe")
        if wine is None or not os.path.isfile(host_exe):
            self.skipTest("needs wine and the mingw preset's stand-in host")
        work = os.path.join(self.dir.name, "wine")
        with zipfile.ZipFile(os.path.join(self.first, f"{STEM}-offline.zip")) as offline:
            offline.extractall(work)
        kit = os.path.join(work, f"{STEM}-offline")
        host_dir = os.path.join(work, "host")
        os.makedirs(host_dir)
        shutil.copy(host_exe, os.path.join(host_dir, "codex.exe"))
        env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree=;mshtml=", WINEPATH=whole_job.windows_path(host_dir),
                   CORVANE_STAND_IN_STATE=whole_job.windows_path(os.path.join(work, "host-state.json")),
                   CORVANE_SETUP_HOME=whole_job.windows_path(os.path.join(work, "data")))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        subprocess.run([wine, "wineboot", "-i"], env=env, capture_output=True, timeout=300)
        code, out = whole_job.run_batch(wine, env, work, kit, "--install all")
        if code == 1603 and "(os error 1359)" in out:  # Wine's loader failing to start a host command
            code, out = whole_job.run_batch(wine, env, work, kit, "--install all")
        self.assertEqual(code, 0, out)
        with open(os.path.join(work, "host-state.json")) as f:
            installed = {entry["pluginId"] for entry in json.load(f)["installed"]}
        with open(os.path.join(kit, "collection.json")) as f:
            self.assertEqual(installed, {tool["selector"] for tool in json.load(f)["tools"]})


if __name__ == "__main__":
    unittest.main()
