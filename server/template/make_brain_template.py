#!/usr/bin/env python3
"""Writes the server's template head (brain_template.bin) from the single-subject T1 head "ch2" and its brain
(ch2bet) that Debian's mricron-data ships under /usr/share/mricron/templates.

Both are averaged over blocks of 2 x 2 x 2 voxels (2 mm): the head's intensity, and the share of each block that
is brain (0..255). The file is "MIRTMPL1", the grid's dimensions (3 x uint32), its voxel-to-world matrix (3 x 4
float64, RAS mm), then zlib's deflate of the head's and the brain's bytes, one after the other, i fastest.

    server/template/make_brain_template.py [TEMPLATES_FOLDER] [OUTPUT]
"""
import struct
import sys
import zlib

import nibabel as nib
import numpy as np

folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/mricron/templates"
output = sys.argv[2] if len(sys.argv) > 2 else "brain_template.bin"
head_image = nib.load(f"{folder}/ch2.nii.gz")
brain_image = nib.load(f"{folder}/ch2bet.nii.gz")
assert np.allclose(head_image.affine, brain_image.affine)
head = np.asarray(head_image.dataobj, dtype=np.float64)
brain = (np.asarray(brain_image.dataobj) > 0).astype(np.float64)

# Pad to even sizes, then average 2 x 2 x 2 blocks.
shape = [s + (s % 2) for s in head.shape]
def blocks(values):
    padded = np.zeros(shape)
    padded[: values.shape[0], : values.shape[1], : values.shape[2]] = values
    return padded.reshape(shape[0] // 2, 2, shape[1] // 2, 2, shape[2] // 2, 2).mean(axis=(1, 3, 5))
head2 = np.clip(np.rint(blocks(head)), 0, 255).astype(np.uint8)
brain2 = np.clip(np.rint(blocks(brain) * 255), 0, 255).astype(np.uint8)
# The centre of block (0, 0, 0) lies half a voxel beyond voxel (0, 0, 0).
affine = head_image.affine.copy()
affine[:3, 3] = affine[:3, :3] @ np.array([0.5, 0.5, 0.5]) + affine[:3, 3]
affine[:3, :3] = affine[:3, :3] * 2

payload = zlib.compress(head2.tobytes(order="F") + brain2.tobytes(order="F"), 9)
with open(output, "wb") as out:
    out.write(b"MIRTMPL1")
    out.write(struct.pack("<3I", *head2.shape))
    out.write(struct.pack("<12d", *affine[:3, :].reshape(-1)))
    out.write(payload)
print(output, head2.shape, len(payload), "bytes;", "brain", brain.sum() / 1000.0, "cm3")
