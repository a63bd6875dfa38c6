#!/usr/bin/env python3
"""The module installed: `cmake --install` into a temporary prefix, and again staged for /usr
(DESTDIR), then imported from there. It must go to the folder Debian's interpreter reads for
such a prefix, find the network of its own prefix and never the source tree, and answer as the
built module does.

    test_install.py --cmake CMAKE --build DIR --module DIR --datadir share
"""

import argparse
import ast
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, "tests", "data", "crohme", "RIT_2014_233.inkml")
ARGS = None
DEBIAN = "deb_system" in sysconfig.get_scheme_names()

# Run by the installed module: where it is, the network it would load, and its answer.
REPORT = """
import importlib.metadata, json, multiprocessing, sys, inktex
try:
    network = list(inktex.default_network())
except FileNotFoundError as e:
    network = str(e)
answer = inktex.recognize(inktex.read_ink(sys.argv[1])[0]).latex if isinstance(network, list) else None
pooled = None
if answer is not None:
    with multiprocessing.Pool(2) as pool:  # answers travel back as plain values
        pooled = [a.latex for a in pool.map(inktex.recognize, [inktex.read_ink(sys.argv[1])[0]] * 2)]
try:
    version = importlib.metadata.version("inktex")
except importlib.metadata.PackageNotFoundError:
    version = None
print(json.dumps({"file": inktex.__file__, "network": network, "latex": answer, "pooled": pooled,
                  "version": version, "module_version": inktex.__version__}))
"""


def install(prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    run = subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix], env=env,
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr
    root = destdir + prefix if destdir else prefix
    modules = glob.glob(os.path.join(root, "**", "inktex*.so"), recursive=True)
    assert len(modules) == 1, modules
    return modules[0]


def report(module_dir, cwd):
    """The installed module's report, imported by the interpreter from `module_dir` alone."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = module_dir
    run = subprocess.run([sys.executable, "-c", REPORT, SAMPLE], env=env, cwd=cwd,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def built_answer():
    sys.path.insert(0, ARGS.module)
    try:
        import inktex
        return inktex.recognize(inktex.read_ink(SAMPLE)[0]).latex
    finally:
        sys.path.remove(ARGS.module)


class InstalledModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.want = built_answer()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        cls.module = install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_prefix(self, module, prefix_root, real_prefix):
        """The module below `prefix_root` (the prefix, or where it is staged) goes where the
        interpreter reads `real_prefix`, and finds that prefix's network."""
        folder = os.path.relpath(os.path.dirname(module), prefix_root)
        if DEBIAN:
            self.assertIn(os.path.join(real_prefix, folder), sys.path)
        got = report(os.path.dirname(module), self.tmp.name)
        models = os.path.join(prefix_root, ARGS.datadir, "inktex", "models")
        self.assertEqual(got["file"], module)
        self.assertEqual(got["network"], [os.path.join(models, "inktex.pt"),
                                          os.path.join(models, "inktex.dict")])
        self.assertEqual(got["latex"], self.want)
        self.assertTrue(got["latex"])
        self.assertEqual(got["pooled"], [self.want] * 2)
        # Package metadata and type stubs beside the module.
        self.assertEqual(got["version"], got["module_version"])
        stub = os.path.join(os.path.dirname(module), "inktex-stubs", "__init__.pyi")
        with open(stub) as f:
            declared = {node.name if hasattr(node, "name") else node.target.id
                        for node in ast.parse(f.read()).body
                        if isinstance(node, (ast.FunctionDef, ast.ClassDef, ast.AnnAssign))}
        public = set(json.loads(subprocess.run(
            [sys.executable, "-c", "import inktex, json; print(json.dumps([n for n in dir(inktex) "
             "if not n.startswith('_') and n != 'typing']))"],
            env=dict(os.environ, PYTHONPATH=os.path.dirname(module)), capture_output=True, text=True,
            timeout=60).stdout))
        self.assertEqual(public - declared, set())  # every public name is typed

    def test_a_local_prefix(self):
        # Any prefix but the system's gets the folder Debian reads below /usr/local.
        self.check_prefix(self.module, self.prefix, "/usr/local")

    @unittest.skipUnless(DEBIAN, "Debian's interpreter has a folder of its own for /usr")
    def test_the_system_prefix_staged(self):
        staged = os.path.join(self.tmp.name, "staged")
        module = install("/usr", destdir=staged)
        self.assertEqual(os.path.dirname(module), os.path.join(staged, "usr/lib/python3/dist-packages"))
        self.check_prefix(module, os.path.join(staged, "usr"), "/usr")

    def test_a_module_copied_without_data_finds_no_network_and_never_the_source_tree(self):
        copy = os.path.join(self.tmp.name, "copy", "lib", "python3", "site")
        os.makedirs(copy)
        shutil.copy(self.module, copy)
        got = report(copy, self.tmp.name)
        looked_in = os.path.join(self.tmp.name, "copy", ARGS.datadir, "inktex", "models")
        self.assertIsInstance(got["network"], str)
        self.assertIn("no shipped network", got["network"])
        self.assertIn("looked in " + looked_in, got["network"])
        self.assertNotIn(REPO, got["network"])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--cmake", required=True)
    p.add_argument("--build", required=True, help="the build folder to install from")
    p.add_argument("--module", required=True, help="folder of the built inktex module")
    p.add_argument("--datadir", required=True, help="CMAKE_INSTALL_DATADIR")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
