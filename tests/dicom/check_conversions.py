#!/usr/bin/python3
"""Converts every case of make_series.py with `mirandolen --convert` and checks the outcome.

check_conversions.py MIRANDOLEN CASES_JSON WORK_DIR

A series must give the volume it was made from, in world space: both volumes are put in one voxel order
through their affines (axis swaps and flips only), then the voxels must be equal and the grids' corners agree
within 0.01 mm. Oblique series must also agree so with what dcm2niix makes of the same files. A refusal must
exit 1 with its reason on standard error and leave no output file.
"""
import glob
import gzip
import json
import os
import shutil
import subprocess
import sys

import nibabel as nib
import numpy as np

failures = []


def fail(name, why):
    failures.append("%s: %s" % (name, why))


def canonical(image):
    image = nib.as_closest_canonical(image)
    return image.get_fdata(), image.affine


def corners(shape, affine):
    points = np.array([[i, j, k, 1.0] for i in (0, shape[0] - 1) for j in (0, shape[1] - 1)
                       for k in (0, shape[2] - 1)])
    return (affine @ points.T).T[:, :3]


def same_in_world(name, what, got, expected):
    got_data, got_affine = canonical(got)
    want_data, want_affine = canonical(expected)
    if got_data.shape != want_data.shape:
        return fail(name, "%s: shape %s, expected %s" % (what, got_data.shape, want_data.shape))
    corner_error = np.abs(corners(got_data.shape, got_affine) - corners(want_data.shape, want_affine)).max()
    if corner_error > 0.01:
        fail(name, "%s: corners differ by %.4f mm" % (what, corner_error))
    if not np.allclose(got_data, want_data, rtol=1e-6, atol=1e-4):
        fail(name, "%s: %d voxels differ" % (what, int((~np.isclose(got_data, want_data, rtol=1e-6, atol=1e-4)).sum())))


def convert(mirandolen, arguments):
    return subprocess.run([mirandolen, "--convert"] + arguments, capture_output=True, timeout=120)


def main():
    mirandolen, manifest_path, work = sys.argv[1], sys.argv[2], sys.argv[3]
    manifest = json.load(open(manifest_path, encoding="utf-8"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    identity = [value.encode() for value in manifest["identity"]]
    for case in manifest["cases"]:
        name = case["name"]
        out = os.path.join(work, name + ".nii.gz")
        result = convert(mirandolen, [case["pick"], out])
        stdout, stderr = result.stdout.decode(), result.stderr.decode()
        if case.get("library_abort"):
            # Stopped by the DICOM library itself (see make_series.py): nothing may be written.
            if result.returncode == 0 or os.path.exists(out):
                fail(name, "expected no volume, got exit %d" % result.returncode)
            continue
        if "refusal" in case:
            if result.returncode != 1 or case["refusal"] not in stderr or stdout or os.path.exists(out):
                fail(name, "expected a refusal naming %r, got exit %d, stdout %r, stderr %r"
                     % (case["refusal"], result.returncode, stdout, stderr))
            continue
        if result.returncode != 0 or len(stdout.splitlines()) != 1:
            fail(name, "exit %d, stdout %r, stderr %r" % (result.returncode, stdout, stderr))
            continue
        image = nib.load(out)
        header = image.header
        if header["qform_code"] != 1 or header["sform_code"] != 1 or int(header["xyzt_units"]) & 7 != 2:
            fail(name, "qform/sform codes or units wrong")
        if np.abs(image.get_qform() - image.get_sform()).max() > 1e-3:
            fail(name, "qform and sform disagree")
        raw = gzip.open(out).read()
        if any(value in raw for value in identity):
            fail(name, "identifying data in the NIfTI")
        same_in_world(name, "against the source", image, nib.load(case["truth"]))
        if case["dcm2niix"]:
            reference = os.path.join(work, name + "_dcm2niix")
            os.makedirs(reference)
            subprocess.run(["dcm2niix", "-z", "y", "-b", "n", "-f", "ref", "-o", reference,
                            os.path.dirname(case["pick"])], check=True, capture_output=True)
            made = glob.glob(os.path.join(reference, "ref*.nii.gz"))
            if len(made) != 1:
                fail(name, "dcm2niix made %s" % made)
            else:
                same_in_world(name, "against dcm2niix", image, nib.load(made[0]))
        print("ok   %-28s %s" % (name, stdout.strip()))

    for arguments in ([], ["only-one-path"], ["a", "b", "c"]):
        result = convert(mirandolen, arguments)
        if result.returncode != 2 or not result.stderr:
            fail("usage", "--convert %s: exit %d" % (arguments, result.returncode))

    for line in failures:
        print("FAIL " + line)
    print("%d cases, %d failures" % (len(manifest["cases"]), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
