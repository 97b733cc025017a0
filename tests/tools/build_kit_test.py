"""Tests of the kit builder: a kit from small sources, its digests, and repeatability."""
import hashlib
import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "..", "..", "tools", "kit", "build_kit.py")

SOURCES = {
    "name": "Test Kit",
    "version": "0.2.1",
    "download": "https://example.test/kit/{id}.zip",
    "tools": [
        {"id": "corvane-tools", "name": "Directory", "version": "0.2.1", "selector": "corvane-tools@corvane-tools",
         "server": False, "purpose": "Lists tools.", "prompt": "Show my tools."},
        {"id": "alpha", "name": "Alpha", "version": "1.0.0", "selector": "alpha@market-alpha",
         "purpose": "Does alpha things.", "prompt": "Do alpha."},
    ] + [
        # The kit always holds eleven tools; the rest carry no server and no extra files.
        {"id": f"tool-{n}", "name": f"Tool {n}", "version": "1.0.0", "selector": f"tool-{n}@market-{n}",
         "server": False, "purpose": f"Tool {n}.", "prompt": f"Use tool {n}."}
        for n in range(3, 12)
    ],
}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def skill_text(name, description="Helps with one job."):
    return f"---\nname: {name}\ndescription: {description}\n---\n\n# {name}\n"


def write_skills(folder, sources):
    """A skill for every tool of `sources` that has no server and no package files yet, in the
    sources folder `folder`: a tool without a server must bring one."""
    for tool in sources.get("tools", []) if isinstance(sources, dict) else []:
        if not isinstance(tool, dict) or tool.get("server", True) or "mcpServers" in tool:
            continue
        tool_id = tool.get("id")
        if not isinstance(tool_id, str) or not tool_id or "/" in tool_id or "\\" in tool_id or tool_id in (".", ".."):
            continue
        if os.path.exists(os.path.join(folder, "packages", tool_id)):
            continue
        path = os.path.join(folder, "packages", tool_id, "plugins", tool_id, "skills", tool_id, "SKILL.md")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(skill_text(tool_id))


class KitBuilderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.sources = os.path.join(self.root, "sources")
        os.makedirs(os.path.join(self.sources, "packages", "alpha", "docs"))
        with open(os.path.join(self.sources, "tools.json"), "w") as f:
            json.dump(SOURCES, f)
        write_skills(self.sources, SOURCES)
        with open(os.path.join(self.sources, "packages", "alpha", "docs", "README.md"), "w") as f:
            f.write("Alpha\n")
        self.server = os.path.join(self.root, "server-bin")
        with open(self.server, "wb") as f:
            f.write(b"\x7fELF pretend server")

    def tearDown(self):
        self.dir.cleanup()

    def build(self, name):
        out = os.path.join(self.root, name, "kit")
        archives = os.path.join(self.root, name, "archives")
        digest_source = os.path.join(self.root, name, "digest.cpp")
        result = subprocess.run([sys.executable, BUILDER, "--sources", self.sources, "--out", out,
                                 "--archives", archives, "--server-binary", self.server,
                                 "--digest-source", digest_source],
                                check=True, capture_output=True, text=True)
        return out, archives, digest_source, result.stdout.strip()

    def test_manifest_lists_every_file_with_its_digest(self):
        out, archives, digest_source, printed = self.build("one")
        with open(os.path.join(out, "collection.json"), "rb") as f:
            manifest_bytes = f.read()
        self.assertEqual(printed, sha256(manifest_bytes))
        with open(digest_source) as f:
            self.assertIn(f'"{printed}"', f.read())
        manifest = json.loads(manifest_bytes)
        self.assertEqual(manifest["version"], "0.2.1")
        self.assertEqual([t["id"] for t in manifest["tools"]], [t["id"] for t in SOURCES["tools"]])
        for tool in manifest["tools"]:
            folder = os.path.join(out, tool["payload"])
            on_disk = sorted(os.path.relpath(os.path.join(d, n), folder).replace(os.sep, "/")
                             for d, _, names in os.walk(folder) for n in names)
            self.assertEqual([f["path"] for f in tool["files"]], on_disk)
            lines = ""
            for item in tool["files"]:
                with open(os.path.join(folder, item["path"]), "rb") as f:
                    self.assertEqual(item["sha256"], sha256(f.read()), item["path"])
                lines += f"{item['sha256']}  {item['path']}\n"
            self.assertEqual(tool["contentSha256"], sha256(lines.encode()))
            with open(os.path.join(archives, tool["id"] + ".zip"), "rb") as f:
                self.assertEqual(tool["packageSha256"], sha256(f.read()))
            self.assertEqual(tool["download"], f"https://example.test/kit/{tool['id']}.zip")

    def test_packages_are_real_host_packages(self):
        out, archives, _, _ = self.build("one")
        with open(os.path.join(out, "alpha", ".agents", "plugins", "marketplace.json")) as f:
            catalog = json.load(f)
        self.assertEqual(catalog, {"name": "market-alpha", "plugins": [{"name": "alpha", "source": "./plugins/alpha"}]})
        with open(os.path.join(out, "alpha", "plugins", "alpha", ".codex-plugin", "plugin.json")) as f:
            self.assertEqual(json.load(f)["version"], "1.0.0")
        with open(os.path.join(out, "alpha", "plugins", "alpha", "mcp.json")) as f:
            server = json.load(f)["mcpServers"]["alpha"]
        self.assertEqual(server["type"], "stdio")
        self.assertEqual(server["command"], "${PLUGIN_ROOT}/bin/server-bin")
        self.assertTrue(os.access(os.path.join(out, "alpha", "plugins", "alpha", "bin", "server-bin"), os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(out, "corvane-tools", "plugins", "corvane-tools", "mcp.json")))
        # The archive holds the package folder under the payload's last segment.
        with zipfile.ZipFile(os.path.join(archives, "alpha.zip")) as archive:
            names = archive.namelist()
            self.assertIn("alpha/docs/README.md", names)
            self.assertTrue(all(n.startswith("alpha/") for n in names))
            self.assertEqual(archive.read("alpha/docs/README.md"), b"Alpha\n")

    def test_same_sources_give_the_same_bytes(self):
        first = self.build("one")
        second = self.build("two")
        self.assertEqual(first[3], second[3])
        for name in ("alpha.zip", "corvane-tools.zip"):
            with open(os.path.join(first[1], name), "rb") as a, open(os.path.join(second[1], name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)


class KitOutputTest(unittest.TestCase):
    """What a build leaves in its output folders: only the kit just built, or, after a refusal,
    nothing that looks current."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.out = os.path.join(self.root, "build", "kit")
        self.archives = os.path.join(self.root, "build", "kit-archives")
        self.executable = os.path.join(self.root, "build", "corvane-setup.exe")

    def tearDown(self):
        self.dir.cleanup()

    def run_builder(self, sources, *extra):
        folder = os.path.join(self.root, "sources")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(os.path.join(folder, "tools.json"), "w") as f:
            json.dump(sources, f)
        write_skills(folder, sources)
        return subprocess.run([sys.executable, BUILDER, "--sources", folder, "--out", self.out,
                               "--archives", self.archives, "--stale", self.executable, *extra],
                              capture_output=True, text=True)

    def listing(self, folder):
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else None

    def test_switching_kits_leaves_nothing_of_the_earlier_one(self):
        first = with_tools(lambda s: [t.update(server=False) for t in s["tools"]])
        self.assertEqual(self.run_builder(first).returncode, 0)
        # What the build system puts beside the kit is replaced too (it is built again).
        with open(os.path.join(self.out, "corvane-setup.exe"), "wb") as f:
            f.write(b"MZ")
        second = {"name": "Small", "version": "1.4.0",
                  "tools": [dict(SOURCES["tools"][0]), dict(SOURCES["tools"][2], id="solo", selector="solo@m")]}
        identity = os.path.join(self.root, "build", "identity.cpp")
        result = self.run_builder(second, "--identity-source", identity)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.listing(self.out), ["collection.json", "corvane-tools", "solo"])
        # Without "download" the kit is offline only: no archives and no addresses.
        self.assertIsNone(self.listing(self.archives))
        with open(os.path.join(self.out, "collection.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["version"], "1.4.0")
        for tool in manifest["tools"]:
            self.assertNotIn("download", tool)
            self.assertNotIn("packageSha256", tool)
        with open(identity) as f:
            text = f.read()
        self.assertIn('const std::string_view COLLECTION_VERSION = "1.4.0";', text)
        self.assertIn("const std::size_t COLLECTION_TOOL_COUNT = 2;", text)
        # Unchanged constants are not written again, so nothing is compiled again.
        before = os.stat(identity).st_mtime_ns
        os.utime(identity, ns=(before - 10**9, before - 10**9))
        self.assertEqual(self.run_builder(second, "--identity-source", identity).returncode, 0)
        self.assertEqual(os.stat(identity).st_mtime_ns, before - 10**9)

    def test_a_version_text_is_written_as_a_literal_that_compiles(self):
        identity = os.path.join(self.root, "identity.cpp")
        version = 'v2 "beta" \\ ??= é'
        sources = with_tools(lambda s: [s.update(version=version)] + [t.update(server=False) for t in s["tools"]])
        result = self.run_builder(sources, "--identity-source", identity)
        self.assertEqual(result.returncode, 0, result.stderr)
        program = os.path.join(self.root, "print_version.cpp")
        with open(program, "w") as f:
            f.write('#include <cstdio>\n#include "identity.cpp"\n'
                    "int main() { std::fwrite(corvane::COLLECTION_VERSION.data(), 1, "
                    "corvane::COLLECTION_VERSION.size(), stdout); return corvane::COLLECTION_TOOL_COUNT == 11 ? 0 : 1; }\n")
        binary = os.path.join(self.root, "print_version")
        subprocess.run(["g++", "-std=c++23", "-o", binary, program], check=True)
        printed = subprocess.run([binary], check=True, capture_output=True).stdout
        self.assertEqual(printed.decode("utf-8"), version)

    def test_a_refused_kit_removes_the_earlier_one(self):
        self.assertEqual(self.run_builder(with_tools(lambda s: [t.update(server=False) for t in s["tools"]])).returncode, 0)
        with open(self.executable, "wb") as f:
            f.write(b"MZ")
        self.assertTrue(self.listing(self.archives))
        result = self.run_builder(with_tools(lambda s: s.update(version="")))
        self.assertEqual(result.returncode, 1)
        for path in (self.out, self.archives, self.executable):
            self.assertFalse(os.path.exists(path), path)

    def test_an_output_folder_holding_something_else_is_left_alone(self):
        os.makedirs(self.out)
        with open(os.path.join(self.out, "thesis.tex"), "w") as f:
            f.write("years of work")
        for sources in (SOURCES, with_tools(lambda s: s.update(version=""))):
            result = self.run_builder(sources)
            self.assertEqual(result.returncode, 1)
            self.assertIn("holds files of something other than a kit", result.stderr)
            self.assertEqual(self.listing(self.out), ["thesis.tex"])


def with_tools(change):
    """A copy of SOURCES after `change(sources)`."""
    sources = copy.deepcopy(SOURCES)
    change(sources)
    return sources


def set_member(index, key, value):
    def change(sources):
        sources["tools"][index][key] = value
    return change


# (case, description change, words the refusal must hold)
REFUSALS = [
    ("version_empty", lambda s: s.update(version=""), '"version" must be the kit\'s version text, not ""'),
    ("version_number", lambda s: s.update(version=0.21), '"version" must be the kit\'s version text, not 0.21'),
    ("no_tools", lambda s: s.update(tools=[]), '"tools" must list 1 to 200 tools, not 0'),
    ("too_many_tools", lambda s: s["tools"].extend(
        dict(s["tools"][-1], id=f"more-{n}", selector=f"more-{n}@m") for n in range(190)),
     '"tools" must list 1 to 200 tools, not 201'),
    ("tools_not_a_list", lambda s: s.update(tools={}), '"tools" must list 1 to 200 tools, not no'),
    ("tool_not_an_object", lambda s: s["tools"].__setitem__(4, "tool-5"), "tool 5 is not a JSON object"),
    ("missing_name", lambda s: s["tools"][2].pop("name"), 'tool 3 has no "name" text'),
    ("id_not_text", set_member(2, "id", 3), 'tool 3 has no "id" text'),
    ("duplicate_id", set_member(3, "id", "tool-3"), "tool id tool-3 is listed twice"),
    ("no_directory_tool", lambda s: [set_member(0, "id", "corvane-tool")(s),
                                     set_member(0, "selector", "corvane-tool@corvane-tools")(s)],
     '"corvane-tools" is missing'),
    ("selector_without_market", set_member(1, "selector", "alpha"), 'must be "alpha@MARKET"'),
    ("selector_empty_market", set_member(1, "selector", "alpha@"), 'must be "alpha@MARKET"'),
    ("selector_other_id", set_member(1, "selector", "beta@market-alpha"), 'must be "alpha@MARKET"'),
    ("selector_two_markets", set_member(1, "selector", "alpha@a@b"), 'must be "alpha@MARKET"'),
    ("id_climbs_out", lambda s: [set_member(1, "id", "..")(s), set_member(1, "selector", "..@m")(s)],
     "is not a plain folder name inside the kit"),
    ("id_with_folder", lambda s: [set_member(1, "id", "a/b")(s), set_member(1, "selector", "a/b@m")(s)],
     "is not a plain folder name inside the kit"),
    ("id_with_drive", lambda s: [set_member(1, "id", "C:x")(s), set_member(1, "selector", "C:x@m")(s)],
     "is not a plain folder name inside the kit"),
    ("id_with_backslash", lambda s: [set_member(1, "id", "a\\b")(s), set_member(1, "selector", "a\\b@m")(s)],
     "is not a plain folder name inside the kit"),
    ("download_not_text", lambda s: s.update(download=["x"]), '"download" must be the archive address'),
    ("id_device_name", lambda s: [set_member(1, "id", "aux")(s), set_member(1, "selector", "aux@m")(s)],
     'the id "aux" is a device name on Windows'),
    ("version_with_star", set_member(1, "version", "1.*"), 'the version "1.*" holds characters Windows refuses'),
    ("version_ending_in_dot", set_member(1, "version", "1.0."), "ends in a dot or a blank"),
]

# (case, alpha's extra files, words the refusal must hold): names Windows cannot store as written.
WINDOWS_NAME_REFUSALS = [
    ("case_twins", ["README.md", "readme.md"], '"README.md" and "readme.md" differ only in letter case'),
    ("case_twin_folders", ["Docs/a.txt", "docs/b.txt"], '"Docs" and "docs" differ only in letter case'),
    ("trailing_dot", ["notes."], 'the name "notes." ends in a dot or a blank'),
    ("trailing_blank", ["dir /a.txt"], 'the name "dir " ends in a dot or a blank'),
    ("device_with_extension", ["aux.txt"], 'the name "aux.txt" is a device name on Windows'),
    ("device_folder", ["lib/Com1/x.js"], 'the name "Com1" is a device name on Windows'),
    ("device_lpt9", ["LPT9"], 'the name "LPT9" is a device name on Windows'),
    ("angle_bracket", ["a<b.txt"], "holds characters Windows refuses in names ('<')"),
    ("question_and_pipe", ["what?|.txt"], "holds characters Windows refuses in names ('?', '|')"),
    ("star", ["*.txt"], "('*')"),
    ("quote", ['say"hi".txt'], "('\"')"),
    ("control_character", ["bell\x07.txt"], "control character 7"),
]


class KitBuilderRefusalTest(unittest.TestCase):
    """A wrong description is refused with one clear line before any file is written."""

    def run_builder(self, root, sources, extra=(), skills=True):
        os.makedirs(os.path.join(root, "sources"), exist_ok=True)
        with open(os.path.join(root, "sources", "tools.json"), "w") as f:
            f.write(sources if isinstance(sources, str) else json.dumps(sources))
        if skills:
            write_skills(os.path.join(root, "sources"), sources)
        server = os.path.join(root, "server-bin")
        with open(server, "wb") as f:
            f.write(b"server")
        out = os.path.join(root, "out", "kit")
        return subprocess.run([sys.executable, BUILDER, "--sources", os.path.join(root, "sources"), "--out", out,
                               "--archives", os.path.join(root, "out", "archives"), "--server-binary", server,
                               "--digest-source", os.path.join(root, "out", "digest.cpp"), *extra],
                              capture_output=True, text=True)

    def assert_refused(self, result, root, words):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertTrue(result.stderr.startswith("build_kit: "), result.stderr)
        self.assertIn(words, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(os.path.join(root, "out")), "something was written")

    def test_refusals(self):
        for name, change, words in REFUSALS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.assert_refused(self.run_builder(root, with_tools(change)), root, words)

    def test_names_windows_cannot_store(self):
        for name, files, words in WINDOWS_NAME_REFUSALS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel in files:
                    path = os.path.join(root, "sources", "packages", "alpha", *rel.split("/"))
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write(rel)
                result = self.run_builder(root, SOURCES)
                self.assert_refused(result, root, words)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_the_smallest_and_largest_kits_build(self):
        directory_only = with_tools(lambda s: s.update(tools=s["tools"][:1]))
        largest = with_tools(lambda s: s["tools"].extend(
            dict(s["tools"][-1], id=f"more-{n}", selector=f"more-{n}@m") for n in range(189)))
        for name, sources, count in (("directory_only", directory_only, 1), ("largest", largest, 200)):
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                result = self.run_builder(root, sources)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(root, "out", "kit", "collection.json")) as f:
                    self.assertEqual(len(json.load(f)["tools"]), count)

    def test_a_long_path_below_the_data_directory_is_built_with_a_warning(self):
        with tempfile.TemporaryDirectory() as root:
            rel = "/".join(["node_modules", "@scope", "x" * 60, "dist", "y" * 70, "z" * 40 + ".js"])
            path = os.path.join(root, "sources", "packages", "alpha", *rel.split("/"))
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write("//")
            result = self.run_builder(root, SOURCES)
            self.assertEqual(result.returncode, 0, result.stderr)
            warnings = [line for line in result.stderr.splitlines() if line.startswith("build_kit: warning: ")]
            self.assertEqual(len(warnings), 1, result.stderr)
            self.assertIn(f"tool alpha: {json.dumps(rel)} would be ", warnings[0])
            self.assertIn("\\AppData\\Local\\Corvane\\ToolsSetup\\packages\\alpha-1.0.0-", warnings[0])

    def test_package_file_that_no_relative_path_can_name(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "sources", "packages", "alpha"))
            with open(os.path.join(root, "sources", "packages", "alpha", "a:b.txt"), "w") as f:
                f.write("x")
            self.assert_refused(self.run_builder(root, SOURCES), root, 'package file "a:b.txt"')

    def test_unreadable_description(self):
        with tempfile.TemporaryDirectory() as root:
            self.assert_refused(self.run_builder(root, "{not json"), root, "is not JSON")

    def test_server_binary_missing(self):
        with tempfile.TemporaryDirectory() as root:
            result = self.run_builder(root, SOURCES, ["--server-binary", os.path.join(root, "absent")])
            self.assert_refused(result, root, "is not a file")

    def test_the_valid_description_builds(self):
        with tempfile.TemporaryDirectory() as root:
            result = self.run_builder(root, SOURCES)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.exists(os.path.join(root, "out", "kit", "collection.json")))


    def test_stdout_is_the_digest_alone_and_stderr_sums_up_each_tool(self):
        with tempfile.TemporaryDirectory() as root:
            result = self.run_builder(root, SOURCES)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(root, "out", "kit", "collection.json"), "rb") as f:
                manifest = json.loads(f.read())
                f.seek(0)
                self.assertEqual(result.stdout, sha256(f.read()) + "\n")
            lines = result.stderr.splitlines()
            self.assertFalse(any("warning" in line for line in lines), result.stderr)
            alpha = next(t for t in manifest["tools"] if t["id"] == "alpha")
            size = sum(os.path.getsize(os.path.join(root, "out", "kit", "alpha", f["path"])) for f in alpha["files"])
            self.assertIn(f"alpha: {len(alpha['files'])} files, {size} bytes, servers: alpha, skills: none", lines)
            self.assertIn("tool-3: 3 files, ", result.stderr)
            # A skill is shown as the host names it: the plugin's name, a colon, the skill's name.
            self.assertTrue(any(line.startswith("tool-3: ") and line.endswith("servers: none, skills: tool-3:tool-3")
                                for line in lines), result.stderr)


# A tool carrying its own server: a launcher inside its plugin folder, declared in tools.json.
LAUNCHED = {"id": "alpha", "name": "Alpha", "version": "1.0.0", "selector": "alpha@market-alpha",
            "purpose": "Does alpha things.", "prompt": "Do alpha.",
            "mcpServers": {"files": {"type": "stdio", "command": "${PLUGIN_ROOT}/bin/start",
                                     "args": ["--root", "${PLUGIN_ROOT}"], "env": {"LOG_LEVEL": "warn"}}}}


def with_alpha(**changes):
    sources = copy.deepcopy(SOURCES)
    alpha = copy.deepcopy(LAUNCHED)
    for key, value in changes.items():
        if value is None:
            alpha.pop(key, None)
        else:
            alpha[key] = value
    sources["tools"][1] = alpha
    return sources


def with_command(command, **server):
    return with_alpha(mcpServers={"files": dict({"type": "stdio", "command": command}, **server)})


class DeclaredServersTest(unittest.TestCase):
    """Tools that declare their own servers, and the sources the builder refuses."""

    run_builder = KitBuilderRefusalTest.run_builder
    assert_refused = KitBuilderRefusalTest.assert_refused

    def write_package(self, root, files, links=()):
        """Extra files of alpha's package ({path: text}) and symbolic links ({path: target})."""
        base = os.path.join(root, "sources", "packages", "alpha")
        os.makedirs(base, exist_ok=True)
        for rel, text in files.items():
            path = os.path.join(base, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        for rel, target in links:
            path = os.path.join(base, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(target, path)

    LAUNCHER = {"plugins/alpha/bin/start": "#!/bin/sh\nexec node \"$(dirname \"$0\")/../server/index.js\"\n",
                "plugins/alpha/server/index.js": "// server\n"}

    def test_declared_servers_are_written_and_named_by_the_plugin(self):
        with tempfile.TemporaryDirectory() as root:
            self.write_package(root, self.LAUNCHER)
            result = self.run_builder(root, with_alpha())
            self.assertEqual(result.returncode, 0, result.stderr)
            plugin = os.path.join(root, "out", "kit", "alpha", "plugins", "alpha")
            with open(os.path.join(plugin, "mcp.json")) as f:
                self.assertEqual(json.load(f), {"mcpServers": LAUNCHED["mcpServers"]})
            with open(os.path.join(plugin, ".codex-plugin", "plugin.json")) as f:
                self.assertEqual(json.load(f)["mcpServers"], "./mcp.json")
            # The demo server is not bundled into a tool that brings its own.
            self.assertEqual(sorted(os.listdir(os.path.join(plugin, "bin"))), ["start"])
            self.assertTrue(os.access(os.path.join(plugin, "bin", "start"), os.X_OK))
            self.assertIn("alpha: 5 files, ", result.stderr)
            self.assertIn("servers: files", result.stderr)
            # A tool without servers has neither the declaration nor its name in the plugin.
            other = os.path.join(root, "out", "kit", "tool-3", "plugins", "tool-3")
            self.assertFalse(os.path.exists(os.path.join(other, "mcp.json")))
            with open(os.path.join(other, ".codex-plugin", "plugin.json")) as f:
                self.assertNotIn("mcpServers", json.load(f))

    def test_commands_that_name_a_package_file_below_the_plugin_root(self):
        for command in ["${PLUGIN_ROOT}/bin/start", "bin/start", "./bin/../bin/start", "${PLUGIN_ROOT}\\bin\\start",
                        "${PLUGIN_ROOT}/server/index.js"]:
            with self.subTest(command), tempfile.TemporaryDirectory() as root:
                self.write_package(root, self.LAUNCHER)
                result = self.run_builder(root, with_command(command))
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_refused_sources(self):
        system_file = "/etc/hostname" if os.path.exists("/etc/hostname") else "/etc/passwd"
        outside_command = "is not a file of the package below its plugin root plugins/alpha/"
        link_rule = ("links are refused because the setup program refuses them in packages (for npm packages: "
                     "install with `npm install --no-bin-links`, or leave node_modules/.bin out)")
        cases = [
            # (case, description, extra files, links, words)
            ("bare_node", with_command("node", args=["${PLUGIN_ROOT}/server/index.js"]), {}, (), outside_command),
            ("system_program", with_command("/usr/bin/node"), {}, (), outside_command),
            ("climbs_out", with_command("${PLUGIN_ROOT}/../../.agents/plugins/marketplace.json"), {}, (),
             outside_command),
            ("root_itself", with_command("${PLUGIN_ROOT}"), {}, (), outside_command),
            ("root_in_the_middle", with_command("/opt${PLUGIN_ROOT}/bin/start"), {}, (), outside_command),
            ("absent_file", with_command("${PLUGIN_ROOT}/bin/absent"), {}, (), outside_command),
            ("file_beside_the_plugin", with_command("${PLUGIN_ROOT}/../beside/start"),
             {"plugins/beside/start": "x"}, (), outside_command),
            ("folder_as_command", with_command("${PLUGIN_ROOT}/bin"), {}, (), outside_command),
            ("not_stdio", with_command("${PLUGIN_ROOT}/bin/start", type="http"), {}, (), 'must have "type" "stdio"'),
            ("env_number", with_command("${PLUGIN_ROOT}/bin/start", env={"PORT": 8080}), {}, (),
             '"env" must be an object of text values'),
            ("env_name_with_equals", with_command("${PLUGIN_ROOT}/bin/start", env={"A=B": "c"}), {}, (),
             "cannot be an environment variable"),
            ("args_not_texts", with_command("${PLUGIN_ROOT}/bin/start", args=["--port", 1]), {}, (),
             '"args" must be a list of texts'),
            ("no_servers", with_alpha(mcpServers={}), {}, (), "at least one server"),
            ("both_ways", with_alpha(server=True), {}, (), 'either "mcpServers" or "server"'),
            ("extra_mcp_json", with_alpha(), {"plugins/alpha/mcp.json": "{}"}, (), 'extra file "plugins/alpha/mcp.json"'),
            ("extra_mcp_json_without_servers", with_alpha(mcpServers=None, server=False),
             {"plugins/alpha/mcp.json": "{}"}, (), 'extra file "plugins/alpha/mcp.json"'),
            ("extra_plugin_json", with_alpha(), {"plugins/alpha/.codex-plugin/plugin.json": "{}"}, (),
             'extra file "plugins/alpha/.codex-plugin/plugin.json" would replace'),
            ("extra_catalog", with_alpha(), {".agents/plugins/marketplace.json": "{}"}, (),
             'extra file ".agents/plugins/marketplace.json" would replace'),
            ("extra_demo_binary", with_alpha(mcpServers=None), {"plugins/alpha/bin/server-bin": "x"}, (),
             'extra file "plugins/alpha/bin/server-bin" would replace'),
            ("link_to_a_system_file", with_alpha(), {}, [("plugins/alpha/server/config", system_file)],
             '"packages/alpha/plugins/alpha/server/config" in the sources is a symbolic link; ' + link_rule),
            ("link_inside_the_package", with_alpha(), {}, [("plugins/alpha/bin/other", "start")],
             '"packages/alpha/plugins/alpha/bin/other" in the sources is a symbolic link'),
            ("linked_folder", with_alpha(), {}, [("plugins/alpha/lib", "../../../../..")],
             '"packages/alpha/plugins/alpha/lib" in the sources is a symbolic link; ' + link_rule),
            ("npm_bin_link", with_alpha(), {"plugins/alpha/server/node_modules/pkg/cli.js": "x"},
             [("plugins/alpha/server/node_modules/.bin/cli", "../pkg/cli.js")],
             '"packages/alpha/plugins/alpha/server/node_modules/.bin/cli" in the sources is a symbolic link; ' + link_rule),
            ("dangling_link", with_alpha(), {}, [("notes.txt", "absent")],
             '"packages/alpha/notes.txt" in the sources is a symbolic link'),
        ]
        for name, sources, files, links, words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.write_package(root, dict(self.LAUNCHER, **files), links)
                result = self.run_builder(root, sources)
                self.assert_refused(result, root, words)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_linked_package_folder_is_refused(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as elsewhere:
            os.makedirs(os.path.join(root, "sources", "packages"))
            os.symlink(elsewhere, os.path.join(root, "sources", "packages", "alpha"))
            result = self.run_builder(root, SOURCES)
            self.assert_refused(result, root, '"packages/alpha" in the sources is a symbolic link')


# A Windows program as the packaged command: the bytes a PE file begins with.
WINDOWS_PROGRAM = "MZ\x90\x00 pretend program"


class SkillsAndWindowsTest(unittest.TestCase):
    """Skills-only tools, and the checks of a kit that will be released for Windows."""

    run_builder = KitBuilderRefusalTest.run_builder
    assert_refused = KitBuilderRefusalTest.assert_refused
    write_package = DeclaredServersTest.write_package

    def test_a_skills_only_tool_names_its_skills_the_way_the_host_reads_them(self):
        with tempfile.TemporaryDirectory() as root:
            sources = with_alpha(mcpServers=None, server=False)
            self.write_package(root, {"plugins/alpha/skills/tidy-notes/SKILL.md": skill_text("tidy-notes", "Tidies notes."),
                                      "plugins/alpha/skills/tidy-notes/template.md": "# Report\n",
                                      "plugins/alpha/skills/sum-up/SKILL.md":
                                          '---\nname: "sum-up"\ndescription: Sums up a day.\n---\n'})
            result = self.run_builder(root, sources)
            self.assertEqual(result.returncode, 0, result.stderr)
            plugin = os.path.join(root, "out", "kit", "alpha", "plugins", "alpha")
            with open(os.path.join(plugin, ".codex-plugin", "plugin.json")) as f:
                manifest = json.load(f)
            self.assertEqual(manifest["skills"], "./skills/")
            self.assertNotIn("mcpServers", manifest)
            self.assertFalse(os.path.exists(os.path.join(plugin, "mcp.json")))
            self.assertTrue(os.path.isfile(os.path.join(plugin, "skills", "tidy-notes", "template.md")))
            self.assertIn("alpha: 5 files, ", result.stderr)
            self.assertIn("servers: none, skills: alpha:sum-up, alpha:tidy-notes\n", result.stderr)
            # A tool with a server and no skill names no skills folder.
            with open(os.path.join(root, "out", "kit", "corvane-tools", "plugins", "corvane-tools", ".codex-plugin",
                                   "plugin.json")) as f:
                self.assertEqual(json.load(f)["skills"], "./skills/")

    def test_refused_skills(self):
        no_server = with_alpha(mcpServers=None, server=False)
        skill = "plugins/alpha/skills/tidy/SKILL.md"
        cases = [
            # (case, alpha's extra files, words)
            ("no_files_at_all", {}, "tool alpha has no server and no skill"),
            ("only_other_files", {"plugins/alpha/docs/README.md": "x"}, "tool alpha has no server and no skill"),
            ("skill_file_elsewhere", {"plugins/alpha/SKILL.md": skill_text("tidy")}, "tool alpha has no server and no skill"),
            ("skill_nested_too_deep", {"plugins/alpha/skills/a/b/SKILL.md": skill_text("tidy")},
             "tool alpha has no server and no skill"),
            ("no_front_matter", {skill: "# Tidy\nTidies.\n"}, f'skill "{skill}" has no front matter name'),
            ("front_matter_never_closed", {skill: "---\nname: tidy\ndescription: Tidies.\n"},
             f'skill "{skill}" has no front matter name'),
            ("no_description", {skill: "---\nname: tidy\n---\n"}, f'skill "{skill}" has no front matter description'),
            ("empty_name", {skill: "---\nname:\ndescription: Tidies.\n---\n"}, "has no front matter name"),
            ("same_name_twice", {skill: skill_text("tidy"), "plugins/alpha/skills/other/SKILL.md": skill_text("tidy")},
             'are both named "tidy"'),
        ]
        for name, files, words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                self.write_package(root, files)
                self.assert_refused(self.run_builder(root, no_server), root, words)
        # A broken skill is refused in a tool with a server too: the host would skip it.
        with tempfile.TemporaryDirectory() as root:
            self.write_package(root, dict(DeclaredServersTest.LAUNCHER, **{skill: "no front matter"}))
            self.assert_refused(self.run_builder(root, with_alpha()), root, "has no front matter name")
        # The directory tool without its skill is an empty tool as well.
        with tempfile.TemporaryDirectory() as root:
            self.write_package(root, DeclaredServersTest.LAUNCHER)
            result = self.run_builder(root, with_alpha(), skills=False)
            self.assertIn("tool corvane-tools has no server and no skill", result.stderr)

    def test_windows_refuses_commands_windows_cannot_start(self):
        rule = "ship a Windows program in the package and declare it"
        cases = [
            # (case, command, files, refused words or None when it builds)
            ("hash_bang_launcher", "${PLUGIN_ROOT}/bin/start", {}, 'a script with a "#!" line'),
            ("shell_script", "${PLUGIN_ROOT}/bin/start.sh", {"plugins/alpha/bin/start.sh": "echo\n"}, "a shell script"),
            ("packaged_shell", "${PLUGIN_ROOT}/bin/sh", {"plugins/alpha/bin/sh": "\x7fELF"}, "a shell script"),
            ("packaged_bash_exe", "${PLUGIN_ROOT}/bin/bash.exe", {"plugins/alpha/bin/bash.exe": WINDOWS_PROGRAM},
             "a shell script"),
            ("cmd_launcher", "${PLUGIN_ROOT}/bin/start.cmd", {"plugins/alpha/bin/start.cmd": "@node x.js\r\n"},
             "a script Windows does not start by itself"),
            ("node_script", "${PLUGIN_ROOT}/server/index.js", {}, "a script Windows does not start by itself"),
            ("linux_program", "${PLUGIN_ROOT}/bin/server", {"plugins/alpha/bin/server": "\x7fELF"},
             "not a Windows program (an .exe file)"),
            ("exe_name_without_program", "${PLUGIN_ROOT}/bin/server.exe", {"plugins/alpha/bin/server.exe": "#!/bin/sh"},
             'a script with a "#!" line'),
            ("node_runtime", "${PLUGIN_ROOT}/runtime/node.exe", {"plugins/alpha/runtime/node.exe": WINDOWS_PROGRAM}, None),
            ("capital_extension", "${PLUGIN_ROOT}/bin/Server.EXE", {"plugins/alpha/bin/Server.EXE": WINDOWS_PROGRAM}, None),
        ]
        for name, command, files, words in cases:
            for windows in (True, False):
                with self.subTest(name, windows=windows), tempfile.TemporaryDirectory() as root:
                    self.write_package(root, dict(DeclaredServersTest.LAUNCHER, **files))
                    result = self.run_builder(root, with_command(command), ["--windows"] if windows else [])
                    if words is None or not windows:
                        # A native kit keeps its launchers.
                        self.assertEqual(result.returncode, 0, result.stderr)
                        continue
                    self.assert_refused(result, root, f'tool alpha: server "files" starts {json.dumps(command)}, {words}')
                    self.assertIn(rule, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_windows_refuses_a_bundled_server_that_is_not_a_windows_program(self):
        with tempfile.TemporaryDirectory() as root:
            result = self.run_builder(root, SOURCES, ["--windows"])
            self.assert_refused(result, root, 'tool alpha: server "alpha" starts "${PLUGIN_ROOT}/bin/server-bin", '
                                              "not a Windows program")

    def test_windows_names_every_path_too_long_below_the_data_directory(self):
        long_paths = ["/".join(["node_modules", "x" * 60, "dist", "y" * 70, name + ".js"]) for name in ("a" * 40, "b" * 41)]
        with tempfile.TemporaryDirectory() as root:
            self.write_package(root, dict({"plugins/alpha/runtime/node.exe": WINDOWS_PROGRAM},
                                          **{path: "//" for path in long_paths}))
            sources = with_command("${PLUGIN_ROOT}/runtime/node.exe")
            native = self.run_builder(root, sources)
            self.assertEqual(native.returncode, 0, native.stderr)
            shutil.rmtree(os.path.join(root, "out"))
            windows = self.run_builder(root, sources, ["--windows"])
            self.assertEqual(windows.returncode, 0, windows.stderr)
            for result, named in ((native, long_paths[1:]), (windows, long_paths[::-1])):
                warnings = [line for line in result.stderr.splitlines() if line.startswith("build_kit: warning: ")]
                self.assertEqual([w.split(": ")[3].split(" would be")[0] for w in warnings],
                                 [json.dumps(path) for path in named], result.stderr)


if __name__ == "__main__":
    unittest.main()
