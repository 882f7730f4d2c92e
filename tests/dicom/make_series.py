#!/usr/bin/python3
"""Writes DICOM series made from real brain volumes, and the cases the converter is checked against.

make_series.py OUT_DIR SHARED_DATA_DIR writes one folder per case under OUT_DIR and OUT_DIR/cases.json
(make_series.py --bench OUT_DIR SHARED_DATA_DIR the benchmark's series). Each
case names the path to pick and either the volume the conversion must equal in world space ("truth", a NIfTI
the generator wrote from the same voxels and affine), whether dcm2niix is the reference too, or the refusal
expected (a word the message must contain). Compressed series are made by Debian's own tools.
"""
import concurrent.futures
import json
import warnings
import os
import random
import shutil
import subprocess
import sys

import nibabel as nib
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, ExplicitVRBigEndian, generate_uid

MR_STORAGE = "1.2.840.10008.5.1.4.1.1.4"
ENHANCED_MR_STORAGE = "1.2.840.10008.5.1.4.1.1.4.1"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
LPS = np.diag([-1.0, -1.0, 1.0])
# Identifying values that must never reach the NIfTI.
IDENTITY = {"PatientName": "CHEN^MEILING", "PatientID": "A123456789", "PatientBirthDate": "19500101",
            "StudyDate": "20240501", "InstitutionName": "Taipei Memory Clinic"}

rng = random.Random(24)
# pydicom warns about the DICOMDIR that names "..": writing it is the point.
warnings.filterwarnings("ignore", module="pydicom")


def small(volume, affine, starts, stops, step):
    """A cropped and subsampled copy with its affine."""
    index = tuple(slice(a, b, step) for a, b in zip(starts, stops))
    scale = np.eye(4)
    scale[:3, :3] *= step
    scale[:3, 3] = starts
    return np.ascontiguousarray(volume[index]), affine @ scale


def reorder(volume, affine, perm, flips):
    """The volume with its axes permuted and flipped (DICOM column, row, slice) and the matching affine."""
    data = np.transpose(volume, perm)
    m = np.zeros((4, 4))
    m[3, 3] = 1.0
    for d in range(3):
        sign = -1.0 if flips[d] else 1.0
        m[perm[d], d] = sign
        if flips[d]:
            data = np.flip(data, axis=d)
            m[perm[d], 3] = data.shape[d] - 1
    return np.ascontiguousarray(data), affine @ m


def rotation(degrees_x, degrees_z, centre):
    ax, az = np.radians(degrees_x), np.radians(degrees_z)
    rx = np.array([[1, 0, 0], [0, np.cos(ax), -np.sin(ax)], [0, np.sin(ax), np.cos(ax)]])
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    r = np.eye(4)
    r[:3, :3] = rz @ rx
    r[:3, 3] = centre - r[:3, :3] @ centre
    return r


def ds_text(value):
    return "%.10g" % value


def base_dataset(sop_class, series_uid, syntax, description):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = syntax != ExplicitVRBigEndian
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "MR"
    ds.SeriesInstanceUID = series_uid
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.1"
    ds.SeriesDescription = description
    for key, value in IDENTITY.items():
        setattr(ds, key, value)
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    return ds


def pixel_fields(ds, data):
    ds.Rows, ds.Columns = int(data.shape[1]), int(data.shape[0])
    ds.BitsAllocated = data.dtype.itemsize * 8
    ds.BitsStored = ds.BitsAllocated
    ds.HighBit = ds.BitsAllocated - 1
    ds.PixelRepresentation = 1 if data.dtype.kind == "i" else 0


def geometry(affine):
    """Row and column directions (LPS), the pixel spacing (row, column) and the slice step."""
    lps = LPS @ affine[:3, :3]
    dc, dr = np.linalg.norm(lps[:, 0]), np.linalg.norm(lps[:, 1])
    orientation = list(lps[:, 0] / dc) + list(lps[:, 1] / dr)
    return orientation, [dr, dc]


def position(affine, s):
    return LPS @ (affine @ np.array([0.0, 0.0, s, 1.0]))[:3]


def write_series(folder, data, affine, description="T1 axial", syntax=ExplicitVRLittleEndian, order="shuffled",
                 slopes=None, intercept=0.0, sop_class=MR_STORAGE, modality="MR", edit=None, subfolders=False):
    """One file per slice of data[c, r, s]; returns the paths in slice order."""
    os.makedirs(folder, exist_ok=True)
    series_uid = generate_uid()
    orientation, spacing = geometry(affine)
    count = data.shape[2]
    numbers = list(range(1, count + 1))
    if order == "shuffled":
        rng.shuffle(numbers)
    elif order == "reversed":
        numbers.reverse()
    paths = []
    for s in range(count):
        ds = base_dataset(sop_class, series_uid, syntax, description)
        ds.Modality = modality
        ds.InstanceNumber = numbers[s]
        ds.ImageOrientationPatient = [ds_text(v) for v in orientation]
        ds.ImagePositionPatient = [ds_text(v) for v in position(affine, s)]
        ds.PixelSpacing = [ds_text(v) for v in spacing]
        ds.SliceThickness = ds_text(np.linalg.norm(affine[:3, 2]))
        if slopes is not None:
            ds.RescaleSlope = ds_text(slopes[s])
            ds.RescaleIntercept = ds_text(intercept)
        plane = np.ascontiguousarray(data[:, :, s].T)
        pixel_fields(ds, data)
        if edit:
            plane = edit(ds, s, plane)
        if not ds.is_little_endian:
            plane = plane.byteswap()
        ds.PixelData = plane.tobytes()
        name = "%08x" % rng.getrandbits(32) if order == "shuffled" else "IM%05d" % numbers[s]
        sub = folder if not subfolders or s % 2 == 0 else os.path.join(folder, "more")
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, name)
        ds.save_as(path, write_like_original=False)
        paths.append(path)
    return paths


def write_multiframe(path, data, affine, description, frame_order):
    orientation, spacing = geometry(affine)
    ds = base_dataset(ENHANCED_MR_STORAGE, generate_uid(), ExplicitVRLittleEndian, description)
    pixel_fields(ds, data)
    ds.NumberOfFrames = data.shape[2]
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = [ds_text(v) for v in spacing]
    measures.SliceThickness = ds_text(np.linalg.norm(affine[:3, 2]))
    shared.PixelMeasuresSequence = Sequence([measures])
    plane_orientation = Dataset()
    plane_orientation.ImageOrientationPatient = [ds_text(v) for v in orientation]
    shared.PlaneOrientationSequence = Sequence([plane_orientation])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    frames = []
    planes = []
    for s in frame_order:
        item = Dataset()
        plane_position = Dataset()
        plane_position.ImagePositionPatient = [ds_text(v) for v in position(affine, s)]
        item.PlanePositionSequence = Sequence([plane_position])
        frames.append(item)
        planes.append(np.ascontiguousarray(data[:, :, s].T))
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    ds.PixelData = np.stack(planes).tobytes()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ds.save_as(path, write_like_original=False)


def compress(paths, tool):
    def one(path):
        if tool == "j2k":
            command = ["gdcmconv", "--j2k", path, path + ".tmp"]
        else:
            command = [tool, path, path + ".tmp"]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(path + ".tmp", path)
    # One tool process a file: run as many at once as there are processors.
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        list(pool.map(one, paths))


def save_truth(path, data, affine):
    nib.save(nib.Nifti1Image(data, affine), path)


def directory_record(kind, **values):
    record = Dataset()
    record.OffsetOfTheNextDirectoryRecord = 0
    record.RecordInUseFlag = 0xFFFF
    record.OffsetOfReferencedLowerLevelDirectoryEntity = 0
    record.DirectoryRecordType = kind
    for key, value in values.items():
        setattr(record, key, value)
    return record


def write_dicomdir(path, series_list):
    """A DICOMDIR naming each (series uid, modality, description, [file ids]) of series_list."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.1.3.10"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.FileSetID = "SCANS"
    ds.OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity = 0
    ds.OffsetOfTheLastDirectoryRecordOfTheRootDirectoryEntity = 0
    ds.FileSetConsistencyFlag = 0
    records = [directory_record("PATIENT", PatientID="A123456789"),
               directory_record("STUDY", StudyInstanceUID="1.2.826.0.1.3680043.8.498.1")]
    for uid, modality, description, files in series_list:
        records.append(directory_record("SERIES", SeriesInstanceUID=uid, Modality=modality,
                                        SeriesDescription=description))
        for file_id in files:
            records.append(directory_record("IMAGE", ReferencedFileID=file_id))
    ds.DirectoryRecordSequence = Sequence(records)
    ds.save_as(path, write_like_original=False)


def bench(out, shared):
    """The benchmark's series: a 1 mm brain of 180 slices of 256 x 256, uncompressed (plain/) and in JPEG 2000
    (j2k/)."""
    path = os.path.join(shared, "mni152_t1_1mm_brain.nii.gz")
    if not os.path.exists(path):
        path = "/usr/share/mricron/templates/ch2bet.nii.gz"
    image = nib.load(path)
    data = np.asarray(image.dataobj).astype(np.int16)
    padded = np.zeros((256, 256, 180), np.int16)
    x0, y0 = (256 - data.shape[0]) // 2, (256 - data.shape[1]) // 2
    padded[x0:x0 + data.shape[0], y0:y0 + data.shape[1], :] = data[:, :, :180]
    shift = np.eye(4)
    shift[:3, 3] = [-x0, -y0, 0]
    data, affine = reorder(padded.astype(np.uint16), image.affine @ shift, (0, 1, 2), (True, True, False))
    if os.path.exists(out):
        shutil.rmtree(out)
    write_series(os.path.join(out, "plain"), data, affine, "bench")
    shutil.copytree(os.path.join(out, "plain"), os.path.join(out, "j2k"))
    compress([os.path.join(out, "j2k", name) for name in os.listdir(os.path.join(out, "j2k"))], "j2k")


def main():
    if sys.argv[1] == "--bench":
        return bench(sys.argv[2], sys.argv[3])
    out, shared = sys.argv[1], sys.argv[2]
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    cases = []

    # The shared MNI brain where there is one, else the brain-extracted ch2 of mricron-data.
    mni_path = os.path.join(shared, "mni152_t1_1mm_brain.nii.gz")
    if not os.path.exists(mni_path):
        mni_path = "/usr/share/mricron/templates/ch2bet.nii.gz"
    mni = nib.load(mni_path)
    mni_data = np.asarray(mni.dataobj).astype(np.int16)
    ch2 = nib.load("/usr/share/mricron/templates/ch2.nii.gz")
    ch2_data = np.asarray(ch2.dataobj).astype(np.uint8)
    brain, brain_affine = small(mni_data, mni.affine, (27, 30, 40), (155, 142, 120), 2)  # 64 x 56 x 40
    head, head_affine = small(ch2_data, ch2.affine, (26, 40, 50), (154, 152, 130), 2)

    def valid(name, pick, truth, data, affine, dcm2niix=False):
        truth_path = os.path.join(out, name + "_truth.nii.gz")
        save_truth(truth_path, data, affine)
        cases.append({"name": name, "pick": pick, "truth": truth_path, "dcm2niix": dcm2niix})

    def refused(name, pick, word):
        cases.append({"name": name, "pick": pick, "refusal": word})

    planes = {"axial": ((0, 1, 2), (True, True, False)), "sagittal": ((1, 2, 0), (False, True, False)),
              "coronal": ((0, 2, 1), (True, True, True))}

    # Along the volume's axes: unsigned, signed and 8-bit pixels, shuffled, reversed and in sub-folders.
    data, affine = reorder(brain, brain_affine, *planes["axial"])
    folder = os.path.join(out, "axial_u16")
    paths = write_series(folder, data.astype(np.uint16), affine, "T1 axial")
    # A localizer of three slices and a text file beside the series say nothing.
    loc, loc_affine = small(brain, brain_affine, (30, 0, 0), (33, brain.shape[1], brain.shape[2]), 1)
    loc, loc_affine = reorder(loc, loc_affine, *planes["sagittal"])
    write_series(folder, loc, loc_affine, "localizer")
    with open(os.path.join(folder, "notes.txt"), "w") as notes:
        notes.write("not an image\n")
    valid("axial_u16", paths[len(paths) // 2], None, data.astype(np.uint16), affine)

    data, affine = reorder(brain - 1200, brain_affine, *planes["sagittal"])
    paths = write_series(os.path.join(out, "sagittal_s16_implicit"), data, affine, "T1 sagittal",
                         syntax=ImplicitVRLittleEndian, order="reversed", subfolders=True)
    valid("sagittal_s16_implicit", paths[0], None, data, affine)

    data, affine = reorder(head, head_affine, *planes["coronal"])
    paths = write_series(os.path.join(out, "coronal_u8"), data, affine, "T1 coronal")
    valid("coronal_u8", paths[3], None, data, affine)

    # Rescaled: one slope for all (kept as scl_slope), and a slope per slice (floats).
    data, affine = reorder(brain, brain_affine, *planes["axial"])
    slopes = [0.25] * data.shape[2]
    paths = write_series(os.path.join(out, "axial_rescale"), data, affine, "T1 rescaled", slopes=slopes,
                         intercept=-100.0)
    valid("axial_rescale", paths[5], None, data.astype(np.float64) * 0.25 - 100.0, affine)
    slopes = [0.5 + 0.125 * s for s in range(data.shape[2])]
    paths = write_series(os.path.join(out, "axial_rescale_per_slice"), data, affine, "T1 per slice",
                         slopes=slopes, intercept=7.0)
    valid("axial_rescale_per_slice", paths[5], None,
          data.astype(np.float64) * np.array(slopes)[None, None, :] + 7.0, affine)

    # Oblique: the same voxels on a rotated grid, checked against dcm2niix as well.
    data, affine = reorder(brain, brain_affine, *planes["axial"])
    oblique = rotation(17.0, -11.0, np.array([0.0, -18.0, 10.0])) @ affine
    paths = write_series(os.path.join(out, "oblique"), data.astype(np.uint16), oblique, "T1 oblique")
    valid("oblique", paths[0], None, data.astype(np.uint16), oblique, dcm2niix=True)

    data_c, affine_c = reorder(brain, brain_affine, *planes["coronal"])
    oblique_c = rotation(-9.0, 23.0, np.array([0.0, 0.0, 0.0])) @ affine_c
    paths = write_series(os.path.join(out, "oblique_coronal_j2k"), data_c - 500, oblique_c, "T1 oblique coronal")
    compress(paths, "j2k")
    valid("oblique_coronal_j2k", paths[1], None, data_c - 500, oblique_c, dcm2niix=True)

    # Enhanced multi-frame: one file, frames in reverse order of position.
    data, affine = reorder(brain, brain_affine, *planes["coronal"])
    path = os.path.join(out, "multiframe", "enhanced.dcm")
    write_multiframe(path, data.astype(np.uint16), affine, "T1 enhanced", list(reversed(range(data.shape[2]))))
    valid("multiframe", path, None, data.astype(np.uint16), affine)

    # Each compression, on signed and unsigned pixels.
    data, affine = reorder(brain, brain_affine, *planes["axial"])
    for tool, signed in [("dcmcjpeg", True), ("dcmcjpls", False), ("dcmcrle", True), ("j2k", False)]:
        pixels = (data - 900) if signed else data.astype(np.uint16)
        name = "axial_" + tool
        paths = write_series(os.path.join(out, name), pixels, affine, "T1 " + tool)
        compress(paths, tool)
        valid(name, paths[2], None, pixels, affine)

    # A DICOMDIR naming one MR series (and a CT series) takes the MR series.
    folder = os.path.join(out, "dicomdir_one")
    data, affine = reorder(brain, brain_affine, *planes["axial"])
    paths = write_series(os.path.join(folder, "DICOM", "S1"), data.astype(np.uint16), affine, "T1 from archive",
                         order="straight")
    ct = write_series(os.path.join(folder, "DICOM", "S2"), data[:, :, :4].astype(np.uint16), affine, "CT head",
                      modality="CT", order="straight")
    ids = lambda ps: ["\\".join(os.path.relpath(p, folder).split(os.sep)) for p in ps]
    write_dicomdir(os.path.join(folder, "DICOMDIR"),
                   [(pydicom.dcmread(paths[0]).SeriesInstanceUID, "MR", "T1 from archive", ids(paths)),
                    (pydicom.dcmread(ct[0]).SeriesInstanceUID, "CT", "CT head", ids(ct))])
    valid("dicomdir_one", os.path.join(folder, "DICOMDIR"), None, data.astype(np.uint16), affine)

    # One full-size series: the whole ch2 head, axial, 8-bit.
    data, affine = reorder(ch2_data, ch2.affine, *planes["axial"])
    paths = write_series(os.path.join(out, "full_ch2"), data, affine, "ch2 full")
    valid("full_ch2", paths[90], None, data, affine)

    # Whole brains at 2 mm (91 x 109 x 91) for the end-to-end test, which takes each through the upload form to
    # the real server: each plane and each compression. The server's slices of each record must equal those of
    # its reference volume, uploaded as NIfTI: the source for the planes along its axes, the oblique series' own
    # truth (the same voxels on the rotated grid) for the oblique one.
    whole, whole_affine = small(mni_data, mni.affine, (0, 0, 0), mni_data.shape, 2)
    whole = whole.astype(np.uint16)
    source_path = os.path.join(out, "e2e_source.nii.gz")
    save_truth(source_path, whole, whole_affine)
    e2e = []
    for name, plane, tool, order in [("e2e_axial", "axial", None, "shuffled"),
                                     ("e2e_sagittal_jpeg", "sagittal", "dcmcjpeg", "shuffled"),
                                     ("e2e_coronal_jpls", "coronal", "dcmcjpls", "shuffled"),
                                     ("e2e_axial_rle", "axial", "dcmcrle", "reversed")]:
        data, affine = reorder(whole, whole_affine, *planes[plane])
        paths = write_series(os.path.join(out, name), data, affine, "T1 " + name[4:], order=order)
        if tool:
            compress(paths, tool)
        e2e.append({"name": name, "pick": paths[len(paths) // 2], "reference": source_path,
                    "series": "T1 %s（%d 張）" % (name[4:], len(paths))})
    data, affine = reorder(whole, whole_affine, *planes["axial"])
    oblique = rotation(14.0, -8.0, np.array([0.0, -18.0, 10.0])) @ affine
    truth_path = os.path.join(out, "e2e_oblique_j2k_truth.nii.gz")
    save_truth(truth_path, data, oblique)
    paths = write_series(os.path.join(out, "e2e_oblique_j2k"), data, oblique, "T1 oblique_j2k")
    compress(paths, "j2k")
    e2e.append({"name": "e2e_oblique_j2k", "pick": paths[0], "reference": truth_path,
                "series": "T1 oblique_j2k（%d 張）" % len(paths)})

    # Refusals.
    data, affine = reorder(brain[:, :, :12], brain_affine, *planes["axial"])
    data = data.astype(np.uint16)

    paths = write_series(os.path.join(out, "bad_missing"), data, affine, order="straight")
    os.remove(paths[6])
    refused("bad_missing", paths[0], "缺少切片")

    def nudge(ds, s, plane):
        if s == 5:
            p = [float(v) for v in ds.ImagePositionPatient]
            n = np.cross(np.array(ds.ImageOrientationPatient[:3], float), np.array(ds.ImageOrientationPatient[3:], float))
            ds.ImagePositionPatient = [ds_text(v) for v in np.array(p) + 0.6 * n]
        return plane
    paths = write_series(os.path.join(out, "bad_spacing"), data, affine, edit=nudge)
    refused("bad_spacing", paths[0], "間距不相等")

    def tilt(ds, s, plane):
        p = np.array([float(v) for v in ds.ImagePositionPatient])
        ds.ImagePositionPatient = [ds_text(v) for v in p + np.array([0.0, 0.35 * s, 0.0])]
        return plane
    paths = write_series(os.path.join(out, "bad_tilt"), data, affine, edit=tilt)
    refused("bad_tilt", paths[0], "機架傾斜")

    def turn(ds, s, plane):
        if s == 4:
            o = [float(v) for v in ds.ImageOrientationPatient]
            c, si = np.cos(0.05), np.sin(0.05)
            ds.ImageOrientationPatient = [ds_text(v) for v in [o[0] * c - o[1] * si, o[0] * si + o[1] * c, o[2],
                                                                 o[3] * c - o[4] * si, o[3] * si + o[4] * c, o[5]]]
        return plane
    paths = write_series(os.path.join(out, "bad_orientation"), data, affine, edit=turn)
    refused("bad_orientation", paths[0], "方向不一致")

    def crop(ds, s, plane):
        if s == 7:
            plane = np.ascontiguousarray(plane[:-4, :])
            ds.Rows = plane.shape[0]
        return plane
    paths = write_series(os.path.join(out, "bad_size"), data, affine, edit=crop)
    refused("bad_size", paths[0], "大小")

    folder = os.path.join(out, "bad_4d")
    paths = write_series(folder, data, affine, "two echoes", order="straight")
    uid = pydicom.dcmread(paths[0]).SeriesInstanceUID
    for index, path in enumerate(paths):
        echo = pydicom.dcmread(path)
        echo.SOPInstanceUID = echo.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        echo.EchoNumbers = 2
        echo.SeriesInstanceUID = uid
        echo.save_as(os.path.join(folder, "echo2_%02d" % index), write_like_original=False)
    refused("bad_4d", paths[0], "4D")

    paths = write_series(os.path.join(out, "bad_ct"), data, affine, modality="CT")
    refused("bad_ct", paths[0], "不是 MR")
    paths = write_series(os.path.join(out, "bad_secondary"), data, affine, sop_class=SECONDARY_CAPTURE)
    refused("bad_secondary", paths[0], "Secondary Capture")
    paths = write_series(os.path.join(out, "bad_single"), data[:, :, :1], affine)
    refused("bad_single", paths[0], "只有一張")
    paths = write_series(os.path.join(out, "bad_big_endian"), data, affine, syntax=ExplicitVRBigEndian)
    refused("bad_big_endian", paths[0], "1.2.840.10008.1.2.2")

    os.makedirs(os.path.join(out, "bad_text"))
    with open(os.path.join(out, "bad_text", "scan.nii"), "wb") as text:
        text.write(b"\x5c\x01\x00\x00" + bytes(400))
    refused("bad_text", os.path.join(out, "bad_text", "scan.nii"), "不是可讀取的 DICOM")

    paths = write_series(os.path.join(out, "bad_truncated"), data, affine)
    with open(paths[3], "r+b") as broken:
        broken.truncate(os.path.getsize(paths[3]) - 3000)
    refused("bad_truncated", paths[0], "切片")
    paths = write_series(os.path.join(out, "bad_truncated_jpegls"), data, affine)
    compress(paths, "dcmcjpls")
    with open(paths[3], "r+b") as broken:
        broken.truncate(os.path.getsize(paths[3]) - 700)
    refused("bad_truncated_jpegls", paths[0], "切片")
    paths = write_series(os.path.join(out, "bad_truncated_header"), data, affine)
    with open(paths[0], "r+b") as broken:
        broken.truncate(300)
    refused("bad_truncated_header", paths[0], "DICOM 檔案不完整")
    refused("bad_truncated_header_beside", paths[1], "DICOM 檔案不完整")

    # Cut right after an element's VR in the data set: Debian's GDCM stops the process on an assertion. The
    # command line then ends abnormally (no output); the form runs it as a child and refuses the series.
    paths = write_series(os.path.join(out, "bad_cut_after_vr"), data[:, :, :2], affine)
    for path in paths:
        raw = open(path, "rb").read()
        at = raw.index(b"\x08\x00\x3e\x10LO")
        open(path, "wb").write(raw[:at + 6])
    cases.append({"name": "bad_cut_after_vr", "pick": paths[0], "library_abort": True})

    def huge(ds, s, plane):
        ds.Rows = ds.Columns = 65535
        ds.NumberOfFrames = 1
        return plane
    paths = write_series(os.path.join(out, "bad_huge"), data[:, :, :3], affine, edit=huge)
    refused("bad_huge", paths[0], "超過上限")

    folder = os.path.join(out, "bad_dicomdir_outside")
    paths = write_series(os.path.join(out, "bad_dicomdir_outside_files"), data, affine, order="straight")
    os.makedirs(folder)
    write_dicomdir(os.path.join(folder, "DICOMDIR"),
                   [(generate_uid(), "MR", "escape", ["..\\bad_dicomdir_outside_files\\" + os.path.basename(p)
                                                      for p in paths])])
    refused("bad_dicomdir_outside", os.path.join(folder, "DICOMDIR"), "資料夾以外")

    folder = os.path.join(out, "bad_dicomdir_two")
    first = write_series(os.path.join(folder, "A"), data, affine, "T1 first", order="straight")
    second = write_series(os.path.join(folder, "B"), data, affine, "FLAIR second", order="straight")
    write_dicomdir(os.path.join(folder, "DICOMDIR"),
                   [(pydicom.dcmread(first[0]).SeriesInstanceUID, "MR", "T1 first", ids_of(folder, first)),
                    (pydicom.dcmread(second[0]).SeriesInstanceUID, "MR", "FLAIR second", ids_of(folder, second))])
    refused("bad_dicomdir_two", os.path.join(folder, "DICOMDIR"), "FLAIR second（12 張）")

    with open(os.path.join(out, "cases.json"), "w") as manifest:
        json.dump({"identity": list(IDENTITY.values()), "cases": cases, "e2e": e2e}, manifest, ensure_ascii=False, indent=1)


def ids_of(folder, paths):
    return ["\\".join(os.path.relpath(p, folder).split(os.sep)) for p in paths]


if __name__ == "__main__":
    main()
