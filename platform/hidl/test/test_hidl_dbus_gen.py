"""The generator refuses what the host transport cannot carry."""
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen", "hidl_dbus_gen.py")

HAL = """package vendor.example.gen@1.0;

interface IGen {
    %s
};
"""


def generate(method):
    with tempfile.TemporaryDirectory() as out:
        hal_dir = os.path.join(out, "1.0")
        os.makedirs(hal_dir)
        hal = os.path.join(hal_dir, "IGen.hal")
        with open(hal, "w") as f:
            f.write(HAL % method)
        return subprocess.run([sys.executable, GENERATOR, "--package", "vendor.example.gen", "--out", out, hal],
                              capture_output=True, text=True)


class OnewayMethods(unittest.TestCase):
    def test_a_oneway_method_is_refused_with_its_name(self):
        result = generate("/** Tells the peer a value. */\n    oneway notify(int32_t value);")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("hidl_dbus_gen: vendor.example.gen@1.0::IGen: oneway method 'notify' "
                      "is not supported by the host transport", result.stderr)

    def test_the_same_method_with_a_reply_is_generated(self):
        result = generate("/** Tells the peer a value. */\n    notify(int32_t value);")
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
