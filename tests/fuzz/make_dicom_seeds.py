#!/usr/bin/python3
"""Writes the seed corpus of fuzz_dicom_file into OUT_DIR: small multi-frame MR files (a volume in one file, so
that the pixels are decoded too) in each transfer syntax the converter reads, made by Debian's own tools, and
single-slice files in implicit and explicit VR."""
import os
import shutil
import subprocess
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, generate_uid


def item(**values):
    ds = Dataset()
    for key, value in values.items():
        setattr(ds, key, value)
    return ds


def write(path, frames, syntax, signed):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4.1" if frames > 1 else "1.2.840.10008.5.1.4.1.1.4"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "MR"
    ds.SeriesInstanceUID = "1.2.3.4"
    ds.SeriesDescription = "seed"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = ds.Columns = 8
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 1 if signed else 0
    pixels = (np.arange(8 * 8 * frames) * 37 % 900).astype(np.int16 if signed else np.uint16) - (300 if signed else 0)
    if frames > 1:
        ds.NumberOfFrames = frames
        ds.SharedFunctionalGroupsSequence = Sequence([item(
            PixelMeasuresSequence=Sequence([item(PixelSpacing=["1", "1"], SliceThickness="2")]),
            PlaneOrientationSequence=Sequence([item(ImageOrientationPatient=["1", "0", "0", "0", "1", "0"])]),
            PixelValueTransformationSequence=Sequence([item(RescaleSlope="0.5", RescaleIntercept="3")]))])
        ds.PerFrameFunctionalGroupsSequence = Sequence([
            item(PlanePositionSequence=Sequence([item(ImagePositionPatient=["0", "0", str(2 * k)])]))
            for k in range(frames)])
    else:
        ds.ImagePositionPatient = ["0", "0", "0"]
        ds.ImageOrientationPatient = ["1", "0", "0", "0", "1", "0"]
        ds.PixelSpacing = ["1", "1"]
    ds.PixelData = pixels.astype(pixels.dtype).tobytes()
    ds.save_as(path, write_like_original=False)


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    write(os.path.join(out, "multiframe"), 3, ExplicitVRLittleEndian, False)
    write(os.path.join(out, "multiframe_signed"), 3, ExplicitVRLittleEndian, True)
    write(os.path.join(out, "single_implicit"), 1, ImplicitVRLittleEndian, True)
    for name, command in [("jpeg", ["dcmcjpeg"]), ("jpegls", ["dcmcjpls"]), ("rle", ["dcmcrle"]),
                          ("j2k", ["gdcmconv", "--j2k"])]:
        subprocess.run(command + [os.path.join(out, "multiframe"), os.path.join(out, "multiframe_" + name)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
