#!/usr/bin/env python3
"""scripts/release.sh on the demo kit's sources, end to end.

    tests/release/release_test.py [MINGW_BUILD_DIR]     default build/mingw (for the stand-in host)

Signs with a throwaway certificate made by openssl; checks the artefacts and their SHA256SUMS,
the signature with `osslsigncode verify` (and that one changed byte fails it), the zips' contents,
that a second run (the executable linked again) gives the same bytes, and that the executable
from the offline zip installs the whole kit under Wine against the cross-built stand-in host.
The release build folder is build/release-test.
"""
import filecmp
import hashlib
import json
import os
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


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("osslsigncode", "openssl", "x86_64-w64-mingw32-g++-posix"):
            if not shutil.which(program):
                raise unittest.SkipTest(f"{program} is not installed")
        cls.dir = tempfile.TemporaryDirectory(prefix="corvane-release.")
        work = cls.dir.name
        # A throwaway code-signing certificate and its PKCS#12 file, the password in a file.
        cls.cert = os.path.join(work, "cert.pem")
        key = os.path.join(work, "key.pem")
        password = os.path.join(work, "password")
        with open(password, "w") as f:
            f.write("correct horse battery\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cls.cert,
                        "-days", "30", "-subj", "/CN=Corvane Release Test", "-addext", "extendedKeyUsage=codeSigning"],
                       check=True, capture_output=True)
        pkcs12 = os.path.join(work, "sign.p12")
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cls.cert, "-out", pkcs12,
                        "-passout", f"file:{password}"], check=True, capture_output=True)
        cls.env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, CORVANE_RELEASE_BUILD_DIR=RELEASE_BUILD,
                       CORVANE_SIGN_PKCS12=pkcs12, CORVANE_SIGN_PASSWORD_FILE=password)
        cls.first = os.path.join(work, "first")
        cls.printed = cls.release(cls.first)
        # The second run links the executable again from the same objects.
        os.remove(os.path.join(RELEASE_BUILD, "kit", "corvane-setup.exe"))
        cls.second = os.path.join(work, "second")
        cls.release(cls.second)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def release(cls, out):
        done = subprocess.run([os.path.join(ROOT, "scripts", "release.sh"), os.path.join(ROOT, "tools", "demo-kit"), out],
                              env=cls.env, capture_output=True, text=True, timeout=1500)
        if done.returncode != 0:
            raise AssertionError(f"release.sh failed ({done.returncode}):\n{done.stderr[-3000:]}")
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
        self.assertIn("Corvane Release Test", done.stdout)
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
