#!/usr/bin/env python3
"""Builds a kit: package folders, collection.json and one zip archive per package.

    build_kit.py --sources DIR --out KIT [--server-binary FILE] [--archives DIR] [--windows]
                 [--digest-source FILE.cpp] [--identity-source FILE.cpp] [--stale FILE]...

DIR holds `tools.json` (the kit's description, see tools/demo-kit/tools.json) and optionally
`packages/ID/...` with extra files for a tool's package. For each tool the builder writes the
package folder KIT/ID with a host marketplace catalog (.agents/plugins/marketplace.json), the
plugin manifest (plugins/ID/.codex-plugin/plugin.json), the stdio server declaration
(plugins/ID/mcp.json, named by "mcpServers" in plugin.json) when the tool has servers, and the
extra files. A tool's servers are either declared in tools.json under "mcpServers" (NAME: {"type":
"stdio", "command", "args", "env"}; the command a file of the package below the plugin root,
usually "${PLUGIN_ROOT}/..."), or, with "server" true (the default) and no declaration, the demo
server binary given by --server-binary, bundled as plugins/ID/bin/... A tool with "server" false
and no declaration has no mcp.json; it must bring at least one skill instead. A skill is
plugins/ID/skills/NAME/SKILL.md whose front matter (between two "---" lines at the top) gives its
"name" and "description"; the host lists it as "ID:name". A tool with skills names the folder in
plugin.json ("skills": "./skills/").

It lists every file with its SHA-256 in collection.json, adds the package's content digest (the
SHA-256 of one "DIGEST  PATH" line per file in path order) and the archive's digest and address,
prints one summary line per tool (files, bytes, servers) on standard error and the manifest's
SHA-256 alone on standard output. The same inputs always give the same bytes. A kit without
"download" is offline only: its entries carry no address and no archives are made.

KIT and the archives folder are replaced as a whole, so nothing of an earlier kit stays; each must
be absent, empty or an earlier output (KIT holding collection.json, the archives folder only zip
files). --identity-source writes the kit's version and tool count as C++ constants (rewritten only
when they change); --digest-source the manifest's digest.

The description and the sources are checked before anything is written: a version text, 1 to 200
tools with unique ids, "corvane-tools" among them, every selector ID@MARKET, every package path
relative and inside the kit and a name Windows can store as written (no two names differing only
in letter case, no segment ending in a dot or blank, no device name, none of <>:"|?* or control
characters), no extra file in place of a generated one, no symbolic link (or other non-regular
file) anywhere among the sources, and every declared server a stdio server whose command is a
file of the package below its plugin root. A refusal is one line on standard error and exit
status 1, and it removes the earlier kit in KIT and the archives folder (and every --stale file,
such as a copy of the executable) so that none of it looks current. A file whose path below a
typical Windows data directory would reach 260 characters is built, with a warning line.

--windows adds the checks of a kit released for Windows: every server command is a Windows
program (an ".exe" file that starts with "MZ"), never a shell, a shell script or another launcher
Windows cannot start by itself; and every path that would reach 260 characters below a typical
data directory is named, not only the longest.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys
import zipfile

ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


# What a refusal clears: the outputs of an earlier kit (set by main before any check).
STALE_OUTPUTS = []


def fail(message: str) -> None:
    print(f"build_kit: {message}", file=sys.stderr)
    for path in STALE_OUTPUTS:
        remove_earlier_output(path)
    sys.exit(1)


def is_earlier_output(path, kind):
    """Whether `path` may be replaced as a whole: absent, empty, or what this builder wrote there
    (a kit folder holds collection.json; an archives folder only zip files)."""
    if not os.path.lexists(path):
        return True
    if os.path.islink(path) or not os.path.isdir(path):
        return kind == "file"
    names = os.listdir(path)
    if kind == "kit":
        return not names or "collection.json" in names
    return all(name.endswith(".zip") and os.path.isfile(os.path.join(path, name)) for name in names)


def remove_earlier_output(entry):
    path, kind = entry
    if not os.path.lexists(path) or not is_earlier_output(path, kind):
        return
    if kind == "file" or os.path.islink(path):
        os.remove(path)
    else:
        shutil.rmtree(path)


def json_bytes(value) -> bytes:
    return (json.dumps(value, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


MAX_TOOLS = 200
DIRECTORY_TOOL = "corvane-tools"

# Windows cannot store these as written: device names (with any extension), a name ending in a
# dot or blank (silently dropped), and these characters.
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {f"{p}{n}" for p in ("COM", "LPT") for n in range(1, 10)}
FORBIDDEN_CHARACTERS = set('<>:"|?*\\') | {chr(c) for c in range(32)}
# A typical data directory of a user name of 20 characters; Windows' paths end at 259 characters
# (260 with the closing NUL) unless long paths are enabled.
TYPICAL_PACKAGES_DIR = "C:\\Users\\" + "u" * 20 + "\\AppData\\Local\\Corvane\\ToolsSetup\\packages\\"
WINDOWS_PATH_LIMIT = 260


def windows_segment_problem(segment):
    """Why Windows cannot store one name as written, or None."""
    bad = sorted({c for c in segment if c in FORBIDDEN_CHARACTERS})
    if bad:
        shown = ", ".join(repr(c) if c.isprintable() else f"control character {ord(c)}" for c in bad)
        return f"holds characters Windows refuses in names ({shown})"
    if segment.endswith(".") or segment.endswith(" "):
        return "ends in a dot or a blank, which Windows drops"
    if segment.split(".")[0].rstrip(" ").upper() in DEVICE_NAMES:
        return "is a device name on Windows"
    return None


def check_windows_names(tool_id, paths):
    """Refuses package paths Windows cannot store as listed: a segment it refuses or changes, or
    two names that differ only in letter case (one file or folder on Windows)."""
    seen = {}
    for rel in sorted(paths):
        parts = rel.split("/")
        for i, segment in enumerate(parts):
            problem = windows_segment_problem(segment)
            if problem:
                fail(f"tool {tool_id}: package file {json.dumps(rel)}: the name {json.dumps(segment)} {problem}")
            prefix = "/".join(parts[:i + 1])
            other = seen.setdefault(prefix.lower(), prefix)
            if other != prefix:
                fail(f"tool {tool_id}: package files {json.dumps(other)} and {json.dumps(prefix)} differ only in "
                     f"letter case; Windows stores them as one")


def check_relative_path(text):
    """The kit's relative-path rule: no absolute path, backslash or colon, and "/"-separated
    segments that are neither empty, "." nor ".."."""
    if not isinstance(text, str) or "\\" in text or ":" in text or text.startswith("/"):
        return False
    return all(segment not in ("", ".", "..") for segment in text.split("/"))


PLUGIN_ROOT = "${PLUGIN_ROOT}"
LINK_RULE = ("links are refused because the setup program refuses them in packages (for npm packages: "
             "install with `npm install --no-bin-links`, or leave node_modules/.bin out)")


def check_no_links(sources):
    """Refuses any symbolic link, or anything else that is not a folder or a regular file, among
    the sources: os.walk would follow a file link (even one that leaves the sources) and silently
    skip a folder link."""
    for folder, dirs, names in os.walk(sources):
        for name in sorted(dirs + names):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, sources).replace(os.sep, "/")
            if os.path.islink(full):
                fail(f"{json.dumps(rel)} in the sources is a symbolic link; {LINK_RULE}")
            if name in names and not os.path.isfile(full):
                fail(f"{json.dumps(rel)} in the sources is not a regular file")


def declared_command_file(command):
    """The package path below the plugin root that a declared command names once "${PLUGIN_ROOT}"
    stands for the plugin root (absolute, or relative to the root, as the setup resolves it), or
    None when it names nothing there."""
    marker = "/\0plugin-root"
    text = command.replace(PLUGIN_ROOT, marker).replace("\\", "/")
    if text.startswith(marker + "/"):
        text = text[len(marker) + 1:]
    elif text.startswith("/") or (len(text) > 1 and text[1] == ":") or "\0" in text:
        return None  # absolute elsewhere, or the root in the middle of a path
    parts = []
    for segment in text.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if not parts:
                return None
            parts.pop()
        else:
            parts.append(segment)
    return "/".join(parts) if parts else None

WINDOWS_PROGRAM_RULE = ("ship a Windows program in the package and declare it: a node runtime "
                        "(e.g. \"${PLUGIN_ROOT}/runtime/node.exe\" with the script as its first argument) "
                        "or a single-file .exe of the server")


def windows_start_problem(command_file, data):
    """Why Windows cannot start the package file `command_file` (bytes `data`) as a server's
    command, or None: it starts only a program (.exe, beginning with "MZ"); a shell, a shell script
    or a ".cmd" launcher needs something Windows does not have or does not start by itself."""
    name = command_file.rsplit("/", 1)[-1]
    lowered = name.lower()
    if lowered in ("sh", "bash", "sh.exe", "bash.exe") or lowered.endswith(".sh"):
        return "a shell script, which Windows cannot start"
    if data.startswith(b"#!"):
        return "a script with a \"#!\" line, which Windows cannot start"
    if lowered.endswith((".cmd", ".bat", ".ps1", ".js", ".py")):
        return "a script Windows does not start by itself"
    if not lowered.endswith(".exe") or not data.startswith(b"MZ"):
        return "not a Windows program (an .exe file)"
    return None


SKILLS_FOLDER = "skills"


def skill_front_matter(data):
    """The "name" and "description" of a SKILL.md's front matter (the lines between a first line
    "---" and the next "---"), as far as they are given."""
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return {}
    lines = text.splitlines()
    if not lines or lines[0].strip() != "---":
        return {}
    found = {}
    for line in lines[1:]:
        if line.strip() == "---":
            return found
        key, colon, value = line.partition(":")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        if colon and key.strip() in ("name", "description") and value:
            found[key.strip()] = value
    return {}  # no closing line: no front matter


def package_skills(tool_id, files):
    """The names of the tool's skills, each SKILL.md checked: plugins/ID/skills/NAME/SKILL.md with
    a front matter name and description, the names unique within the plugin."""
    prefix = f"plugins/{tool_id}/{SKILLS_FOLDER}/"
    names = {}
    for rel in sorted(files):
        if not rel.startswith(prefix) or rel.rsplit("/", 1)[-1] != "SKILL.md":
            continue
        if rel.count("/") != prefix.count("/") + 1:
            continue  # a file of a skill's own folder, not a skill
        matter = skill_front_matter(file_bytes(files[rel][0]))
        for key in ("name", "description"):
            if key not in matter:
                fail(f"tool {tool_id}: skill {json.dumps(rel)} has no front matter {key}: begin it with "
                     f"\"---\", \"name: ...\", \"description: ...\", \"---\" lines")
        name = matter["name"]
        if name in names:
            fail(f"tool {tool_id}: skills {json.dumps(names[name])} and {json.dumps(rel)} are both named "
                 f"{json.dumps(name)}")
        names[name] = rel
    return sorted(names)


def check_declared_servers(tool_id, servers):
    """A tool's "mcpServers": stdio servers with a command text, text arguments and text
    environment values, as the setup's connection check and the host read them."""
    if not isinstance(servers, dict) or not servers:
        fail(f'tool {tool_id}: "mcpServers" must be an object naming at least one server')
    for name, server in servers.items():
        where = f"tool {tool_id}: server {json.dumps(name)}"
        if not isinstance(server, dict):
            fail(f"{where} is not a JSON object")
        if server.get("type") != "stdio":
            fail(f'{where} must have "type" "stdio": only bundled local stdio servers are supported')
        if not isinstance(server.get("command"), str) or not server["command"]:
            fail(f'{where} has no "command" text')
        args = server.get("args", [])
        if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            fail(f'{where}: "args" must be a list of texts')
        env = server.get("env", {})
        if not isinstance(env, dict) or not all(isinstance(v, str) for v in env.values()):
            fail(f'{where}: "env" must be an object of text values')
        for variable in env:
            if not variable or "=" in variable or "\0" in variable:
                fail(f'{where}: "env" names {json.dumps(variable)}, which cannot be an environment variable')


def check_sources(kit, sources, server_binary):
    """Refuses, before anything is written, a description the setup executable would refuse or
    that would build a broken kit."""
    if not isinstance(kit, dict):
        fail("tools.json must hold one JSON object")
    check_identity(kit)
    if "download" in kit and not isinstance(kit["download"], str):
        fail('"download" must be the archive address, with {id} for the tool\'s id (or absent for an offline kit)')
    tools = kit["tools"]
    seen = set()
    for index, tool in enumerate(tools):
        if not isinstance(tool, dict):
            fail(f"tool {index + 1} is not a JSON object")
        for key in ("id", "name", "purpose", "prompt", "version", "selector"):
            if not isinstance(tool.get(key), str):
                fail(f'tool {index + 1} has no "{key}" text')
        tool_id = tool["id"]
        if tool_id in seen:
            fail(f"tool id {tool_id} is listed twice")
        seen.add(tool_id)
        # The id is the package's folder in the kit (its payload) and its archive's name.
        if not check_relative_path(tool_id) or "/" in tool_id:
            fail(f"tool id {json.dumps(tool_id)} is not a plain folder name inside the kit")
        # The id names the package's folder in the kit, and with the version its copy's folder.
        for what, name in (("id", tool_id), ("version", tool["version"])):
            problem = windows_segment_problem(name) if name else "is empty"
            if problem:
                fail(f"tool {tool_id}: the {what} {json.dumps(name)} {problem}")
        plugin, at, market = tool["selector"].partition("@")
        if plugin != tool_id or not at or not market or "@" in market:
            fail(f'tool {tool_id}: selector {json.dumps(tool["selector"])} must be "{tool_id}@MARKET"')
        if "mcpServers" in tool:
            if "server" in tool:
                fail(f'tool {tool_id}: give either "mcpServers" or "server", not both')
            check_declared_servers(tool_id, tool["mcpServers"])
            continue
        if tool.get("server", True) not in (True, False):
            fail(f'tool {tool_id}: "server" must be true or false')
        if tool.get("server", True) and not server_binary:
            fail(f"tool {tool_id} declares a server but no --server-binary was given")
        if tool.get("server", True) and not os.path.isfile(server_binary):
            fail(f"the server binary {server_binary} is not a file")
    if DIRECTORY_TOOL not in seen:
        fail(f'the directory tool "{DIRECTORY_TOOL}" is missing')


def check_identity(kit):
    """The kit's own version and tool count, built into the executable."""
    if not isinstance(kit, dict):
        fail("tools.json must hold one JSON object")
    version = kit.get("version")
    if not isinstance(version, str) or not version:
        fail(f'"version" must be the kit\'s version text, not {json.dumps(version)}')
    tools = kit.get("tools")
    if not isinstance(tools, list) or not 1 <= len(tools) <= MAX_TOOLS:
        count = len(tools) if isinstance(tools, list) else "no"
        fail(f'"tools" must list 1 to {MAX_TOOLS} tools, not {count}')


def load_sources(sources):
    path = os.path.join(sources, "tools.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    except ValueError as e:
        fail(f"{path} is not JSON: {e}")


def package_files(tool, kit, sources, server_binary, windows=False):
    """The package's files as {relative path: (bytes, or the source file's path, executable)} and
    the names of its skills: the generated files and the extra files, checked against each other,
    against the declared servers' commands (for a Windows kit, that Windows can start them) and
    for the skills a tool without a server must bring."""
    tool_id = tool["id"]
    market = tool["selector"].split("@", 1)[1]
    files = {}
    files[".agents/plugins/marketplace.json"] = (json_bytes({
        "name": market,
        "plugins": [{"name": tool_id, "source": f"./plugins/{tool_id}"}],
    }), False)
    plugin = {
        "name": tool_id,
        "version": tool["version"],
        "description": tool["purpose"],
        "author": {"name": kit.get("maker", "Corvane")},
        "interface": {"displayName": tool["name"], "shortDescription": tool["purpose"],
                      "defaultPrompt": tool["prompt"]},
    }
    root = f"plugins/{tool_id}"
    manifest_path = f"{root}/.codex-plugin/plugin.json"
    commands = {}  # server name -> declared command
    if "mcpServers" in tool:
        plugin["mcpServers"] = "./mcp.json"
        files[f"{root}/mcp.json"] = (json_bytes({"mcpServers": tool["mcpServers"]}), False)
        commands = {name: server["command"] for name, server in tool["mcpServers"].items()}
    elif tool.get("server", True):
        binary_name = os.path.basename(server_binary)
        plugin["mcpServers"] = "./mcp.json"
        files[f"{root}/mcp.json"] = (json_bytes({"mcpServers": {tool_id: {
            "type": "stdio",
            "command": "${PLUGIN_ROOT}/bin/" + binary_name,
            "args": ["--tool", tool_id, "--title", tool["name"], "--describe", tool["purpose"]],
        }}}), False)
        with open(server_binary, "rb") as f:
            files[f"{root}/bin/{binary_name}"] = (f.read(), True)
        commands = {tool_id: "${PLUGIN_ROOT}/bin/" + binary_name}
    files[manifest_path] = (b"", False)  # written below, once the skills are known
    # The declaration belongs in tools.json: an mcp.json among the extra files would be one the
    # plugin manifest does not name, or would replace the generated one.
    generated = set(files) | {f"{root}/mcp.json"}
    extra = os.path.join(sources, "packages", tool_id)
    for folder, dirs, names in os.walk(extra):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, extra).replace(os.sep, "/")
            if not check_relative_path(rel):
                fail(f"tool {tool_id}: package file {json.dumps(rel)} is not a relative path inside the kit")
            if rel in generated:
                fail(f"tool {tool_id}: the extra file {json.dumps(rel)} would replace the file the builder "
                     f"generates there; declare servers under \"mcpServers\" in tools.json instead")
            files[rel] = (full, os.access(full, os.X_OK))
    check_windows_names(tool_id, files)
    for name, command in commands.items():
        rel = declared_command_file(command)
        if rel is None or f"{root}/{rel}" not in files:
            fail(f"tool {tool_id}: server {json.dumps(name)} has the command {json.dumps(command)}, "
                 f"which is not a file of the package below its plugin root {root}/ (a server must be "
                 f"started from the package, e.g. \"{PLUGIN_ROOT}/bin/start\")")
        problem = windows and windows_start_problem(rel, file_bytes(files[f"{root}/{rel}"][0]))
        if problem:
            fail(f"tool {tool_id}: server {json.dumps(name)} starts {json.dumps(command)}, {problem}; "
                 f"{WINDOWS_PROGRAM_RULE}")
    skills = package_skills(tool_id, files)
    if skills:
        plugin["skills"] = f"./{SKILLS_FOLDER}/"
    elif not commands:
        fail(f"tool {tool_id} has no server and no skill, so it would give the host nothing: add a skill as "
             f"packages/{tool_id}/{root}/{SKILLS_FOLDER}/NAME/SKILL.md (front matter name and description) "
             f"or declare its servers under \"mcpServers\"")
    files[manifest_path] = (json_bytes(plugin), False)
    return files, skills


def file_bytes(source):
    """The bytes of one package file: given, or read from the sources."""
    if isinstance(source, bytes):
        return source
    with open(source, "rb") as f:
        return f.read()


def write_archive(path, top, files):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        folders = set()
        for rel in sorted(files):
            parts = rel.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                folders.add("/".join(parts[:i]))
        entries = [(f"{top}/", None)] + [(f"{top}/{d}/", None) for d in sorted(folders)]
        entries += [(f"{top}/{rel}", rel) for rel in sorted(files)]
        for name, rel in sorted(entries):
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.create_system = 3  # unix, so the modes below are read back
            if rel is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                source, executable = files[rel]
                data = file_bytes(source)
                info.external_attr = (0o100755 if executable else 0o100644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data)


def copy_folder_name(tool_id, version, content_sha256):
    """The folder the setup copies a tool's package into, in its data directory's packages folder:
    the tool's id, its version as written and the first 12 characters of its content digest. The
    setup names and recognises its copies by the same rule (package_copy_name)."""
    return f"{tool_id}-{version}-{content_sha256[:12]}"


def warn_long_paths(tool, files, content_sha256, windows=False):
    """Warns of a file whose path below a typical Windows data directory reaches the path limit:
    the copy fails there unless long paths are enabled. The longest is named; for a Windows kit
    every such file is."""
    folder = f"{TYPICAL_PACKAGES_DIR}{copy_folder_name(tool['id'], tool['version'], content_sha256)}\\"
    too_long = sorted((rel for rel in files if len(folder) + len(rel) >= WINDOWS_PATH_LIMIT),
                      key=lambda rel: (-len(rel), rel))
    for rel in too_long if windows else too_long[:1]:
        print(f"build_kit: warning: tool {tool['id']}: {json.dumps(rel)} would be {len(folder) + len(rel)} "
              f"characters long below a typical data directory ({folder}); Windows refuses paths of "
              f"{WINDOWS_PATH_LIMIT} or more unless long paths are enabled", file=sys.stderr)


def build(sources, out, archives, server_binary, windows=False):
    check_no_links(sources)
    kit = load_sources(sources)
    check_sources(kit, sources, server_binary)
    packages = [(tool, *package_files(tool, kit, sources, server_binary, windows)) for tool in kit["tools"]]
    online = "download" in kit
    # Everything of an earlier kit goes: tools it had and this one lacks would otherwise stay.
    for entry in ((out, "kit"), (archives, "archives")):
        remove_earlier_output(entry)
    os.makedirs(out)
    if online:
        os.makedirs(archives)
    entries = []
    for tool, files, skills in packages:
        tool_id = tool["id"]
        folder = os.path.join(out, tool_id)
        digests = {}
        size = 0
        for rel in sorted(files):
            source, executable = files[rel]
            data = file_bytes(source)
            digests[rel] = sha256(data)
            size += len(data)
            target = os.path.join(folder, *rel.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, 0o755 if executable else 0o644)
        listed = [{"path": rel, "sha256": digests[rel]} for rel in sorted(files)]
        servers = sorted(tool["mcpServers"]) if "mcpServers" in tool else (
            [tool_id] if tool.get("server", True) else [])
        shown_skills = ", ".join(f"{tool_id}:{name}" for name in skills) or "none"
        print(f"{tool_id}: {len(files)} files, {size} bytes, servers: {', '.join(servers) or 'none'}, "
              f"skills: {shown_skills}", file=sys.stderr)
        content = "".join(f"{item['sha256']}  {item['path']}\n" for item in listed)
        content_sha256 = sha256(content.encode("utf-8"))
        warn_long_paths(tool, files, content_sha256, windows)
        entry = {
            "id": tool_id,
            "name": tool["name"],
            "purpose": tool["purpose"],
            "prompt": tool["prompt"],
            "version": tool["version"],
            "selector": tool["selector"],
            "payload": tool_id,
            "files": listed,
            "contentSha256": content_sha256,
        }
        if online:
            archive = os.path.join(archives, f"{tool_id}.zip")
            write_archive(archive, tool_id, files)
            with open(archive, "rb") as f:
                entry["packageSha256"] = sha256(f.read())
            entry["download"] = kit["download"].replace("{id}", tool_id)
        entries.append(entry)
    manifest = json_bytes({"name": kit.get("name", "Corvane Tools"), "version": kit["version"],
                           "tools": entries})
    with open(os.path.join(out, "collection.json"), "wb") as f:
        f.write(manifest)
    return sha256(manifest)


def cpp_string(text):
    """A C++ string literal holding `text` as UTF-8 (octal escapes for anything but plain ASCII)."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        out.append(char if 32 <= byte < 127 and char not in '"\\?' else f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def write_if_changed(path, text):
    """Writes `text` unless the file already holds it, so that what is compiled from it is not
    compiled again."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def identity_source(kit):
    return ("// Generated by tools/kit/build_kit.py from the kit's tools.json: the kit this program serves.\n"
            "#include <cstddef>\n#include <string_view>\n\n"
            "namespace corvane {\n"
            "extern const std::string_view COLLECTION_VERSION;\n"
            "extern const std::size_t COLLECTION_TOOL_COUNT;\n"
            f"const std::string_view COLLECTION_VERSION = {cpp_string(kit['version'])};\n"
            f"const std::size_t COLLECTION_TOOL_COUNT = {len(kit['tools'])};\n"
            "}  // namespace corvane\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--archives")
    parser.add_argument("--server-binary")
    parser.add_argument("--digest-source")
    parser.add_argument("--identity-source")
    parser.add_argument("--stale", action="append", default=[])
    parser.add_argument("--windows", action="store_true",
                        help="check that the kit works on Windows: server commands Windows can start")
    args = parser.parse_args()
    archives = args.archives or os.path.join(os.path.dirname(os.path.abspath(args.out)), "kit-archives")
    for entry in ((args.out, "kit"), (archives, "archives")):
        if not is_earlier_output(*entry):
            print(f"build_kit: {entry[0]} holds files of something other than a kit; choose an empty folder",
                  file=sys.stderr)
            sys.exit(1)
    STALE_OUTPUTS.extend([(args.out, "kit"), (archives, "archives")] + [(path, "file") for path in args.stale])
    digest = build(args.sources, args.out, archives, args.server_binary, args.windows)
    if args.identity_source:
        write_if_changed(args.identity_source, identity_source(load_sources(args.sources)))
    if args.digest_source:
        os.makedirs(os.path.dirname(os.path.abspath(args.digest_source)), exist_ok=True)
        text = ("// Generated by tools/kit/build_kit.py: the digest of the kit this program serves.\n"
                "namespace corvane {\nextern const char* const COLLECTION_SHA256;\n"
                f"const char* const COLLECTION_SHA256 = \"{digest}\";\n}}  // namespace corvane\n")
        with open(args.digest_source, "w", encoding="utf-8") as f:
            f.write(text)
    print(digest)


if __name__ == "__main__":
    main()
