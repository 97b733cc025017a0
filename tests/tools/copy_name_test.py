"""The copy folder name the kit builder gives each tool, read from the table the setup's own tests
read (tests/collection/copy_names.json), and a kit of those versions built as the setup expects it."""
import json
import os
import runpy
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "..", "..", "tools", "kit", "build_kit.py")
TABLE = os.path.join(HERE, "..", "collection", "copy_names.json")


def load_builder():
    """The builder's functions, read from its file without running its command line."""
    return types.SimpleNamespace(**runpy.run_path(BUILDER))


def load_table():
    with open(TABLE, encoding="utf-8") as f:
        return json.load(f)


class CopyNameTest(unittest.TestCase):
    def test_names_follow_the_shared_table(self):
        builder = load_builder()
        for case in load_table()["names"]:
            self.assertEqual(builder.copy_folder_name(case["id"], case["version"], case["contentSha256"]),
                             case["name"])

    def test_a_kit_of_every_version_carries_what_the_setup_recognises_its_copies_by(self):
        # Tools "a" and "a-b" at each version of the table: the setup tells their copies apart by the
        # copy name and the version each package's own plugin.json names.
        versions = load_table()["versions"]
        tools = [{"id": "corvane-tools", "name": "Directory", "version": versions[0],
                  "selector": "corvane-tools@corvane-tools", "server": False, "purpose": "Lists tools.",
                  "prompt": "Show my tools."}]
        for index, version in enumerate(versions):
            for tool_id in (f"a{index}", f"a{index}-b"):
                tools.append({"id": tool_id, "name": tool_id, "version": version, "selector": f"{tool_id}@m-{tool_id}",
                              "server": False, "purpose": "A tool.", "prompt": "Use it."})
        tools += [{"id": f"t{n}", "name": f"T{n}", "version": "1.0", "selector": f"t{n}@m-t{n}", "server": False,
                   "purpose": "A tool.", "prompt": "Use it."} for n in range(11 - len(tools))]
        with tempfile.TemporaryDirectory() as root:
            sources = os.path.join(root, "sources")
            os.makedirs(sources)
            with open(os.path.join(sources, "tools.json"), "w") as f:
                json.dump({"name": "Versions", "version": "1.0", "tools": tools}, f)
            # A tool without a server brings a skill.
            for tool in tools:
                skill = os.path.join(sources, "packages", tool["id"], "plugins", tool["id"], "skills", tool["id"])
                os.makedirs(skill)
                with open(os.path.join(skill, "SKILL.md"), "w") as f:
                    f.write(f"---\nname: {tool['id']}\ndescription: Uses {tool['id']}.\n---\nUse it.\n")
            out = os.path.join(root, "kit")
            subprocess.run([sys.executable, BUILDER, "--sources", sources, "--out", out,
                            "--archives", os.path.join(root, "archives")], check=True, capture_output=True, text=True)
            with open(os.path.join(out, "collection.json"), encoding="utf-8") as f:
                manifest = json.load(f)
            builder = load_builder()
            names = set()
            for tool in manifest["tools"]:
                plugin_json = os.path.join(out, tool["payload"], "plugins", tool["id"], ".codex-plugin", "plugin.json")
                with open(plugin_json, encoding="utf-8") as f:
                    plugin = json.load(f)
                self.assertEqual((plugin["name"], plugin["version"]), (tool["id"], tool["version"]))
                name = builder.copy_folder_name(tool["id"], tool["version"], tool["contentSha256"])
                self.assertTrue(name.startswith(f'{tool["id"]}-{tool["version"]}-'), name)
                names.add(name)
            self.assertEqual(len(names), len(manifest["tools"]))


if __name__ == "__main__":
    unittest.main()
