"""Tests of the kit builder: a kit from small sources, its digests, and repeatability."""
import hashlib
import json
import os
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
    ],
}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class KitBuilderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.sources = os.path.join(self.root, "sources")
        os.makedirs(os.path.join(self.sources, "packages", "alpha", "docs"))
        with open(os.path.join(self.sources, "tools.json"), "w") as f:
            json.dump(SOURCES, f)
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
        self.assertEqual([t["id"] for t in manifest["tools"]], ["corvane-tools", "alpha"])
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


if __name__ == "__main__":
    unittest.main()
