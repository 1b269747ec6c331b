#!/usr/bin/python3
"""Writes small speaker-diarisation models that the real sherpa-onnx library accepts.

Usage: make_diarization_models.py OUT_DIR

Models written (all weights fixed, so every run gives the same files):
  segmentation.onnx  pyannote form. Input [1, 1, window_size] samples; first output
                     [1, frames, 7] class scores, of which the library takes the arg-max
                     per frame in the powerset order none; {0}, {1}, {2}; {0,1}, {0,2},
                     {1,2}. Frames are 991 samples every 270 (the real model's receptive
                     field): a frame whose mean power is above -45 dBFS is speech, and
                     pauses shorter than half a second inside speech are closed. Speaker
                     identity is left to the embeddings and the clustering: within one
                     window the k-th stretch of speech is the window's local speaker
                     (k - 1) mod 3, so each local speaker holds one stretch (a window
                     holds at most three when turns last three seconds or more) and its
                     embedding is one voice's. A recording no longer than one window
                     is left to this model alone (the library clusters nothing then), so
                     there each stretch is a speaker of its own.
  voices.onnx        speaker embedding ("wespeaker" form: [1, frames, 80] log-mel
                     frames in, [1, 16] out): the time mean of the frames in 16 equal bands
                     of mel bins, sharpened and soft-maxed. A voice comes out close to the
                     one-hot vector of its strongest band: the test voices (espeak-ng
                     en-us, en-us+f4, en-us+m7; tones of 350, 1000 and 1900 Hz) each have
                     another one, so two voices lie at a cosine distance above 0.9 and one
                     voice's stretches at almost 0.

The library reads the segmentation model's integer metadata sample_rate, window_size,
receptive_field_size, receptive_field_shift, num_speakers, powerset_max_classes and
num_classes, and ends the process when one is missing; it derives the window shift as a
tenth of the window and writes out of bounds when a window gives more than
window_size / receptive_field_shift + 1 frames.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_embedding_models import BINS, OPSET, IR_VERSION, finish, features, embedding  # noqa: E402

SAMPLE_RATE = 16000
WINDOW = 10 * SAMPLE_RATE
RECEPTIVE_FIELD = 991
FRAME_SHIFT = 270
SPEECH_DBFS = -45.0
CLOSED_PAUSE_SECS = 0.5
LOCAL_SPEAKERS = 3
CLASSES = 7
BANDS = 16
SHARPNESS = 8.0


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def segmentation_model(path):
    frames = (WINDOW - RECEPTIVE_FIELD) // FRAME_SHIFT + 1
    assert frames <= WINDOW // FRAME_SHIFT + 1
    closing = int(round(CLOSED_PAUSE_SECS * SAMPLE_RATE / FRAME_SHIFT)) | 1
    pads = [closing // 2, closing // 2]
    nodes = [
        # Mean power per frame, speech where it is above the level.
        helper.make_node("Mul", ["x", "x"], ["power"]),
        helper.make_node("AveragePool", ["power"], ["frame_power"],
                         kernel_shape=[RECEPTIVE_FIELD], strides=[FRAME_SHIFT]),
        helper.make_node("Greater", ["frame_power", "level"], ["loud"]),
        helper.make_node("Cast", ["loud"], ["active"], to=TensorProto.FLOAT),
        # Closing (dilation, then erosion) fills the pauses between words.
        helper.make_node("MaxPool", ["active"], ["dilated"], kernel_shape=[closing], strides=[1], pads=pads),
        helper.make_node("Sub", ["one", "dilated"], ["outside"]),
        helper.make_node("MaxPool", ["outside"], ["outside_grown"], kernel_shape=[closing], strides=[1], pads=pads),
        helper.make_node("Sub", ["one", "outside_grown"], ["speech"]),
        # Count the starts of speech: the k-th stretch is local speaker (k - 1) mod 3.
        helper.make_node("Pad", ["speech", "one_before", "zero"], ["padded"]),
        helper.make_node("Slice", ["padded", "slice_from", "slice_to", "time_axis"], ["previous"]),
        helper.make_node("Sub", ["speech", "previous"], ["change"]),
        helper.make_node("Relu", ["change"], ["start"]),
        helper.make_node("CumSum", ["start", "time_axis_scalar"], ["stretch"]),
        helper.make_node("Sub", ["stretch", "one"], ["stretch_index"]),
        helper.make_node("Mod", ["stretch_index", "local_count"], ["local"], fmod=1),
        helper.make_node("Equal", ["local", "local_ids"], ["is_local"]),
        helper.make_node("Cast", ["is_local"], ["local_hot"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["local_hot", "speech"], ["single"]),
        helper.make_node("Sub", ["one", "speech"], ["nobody"]),
        helper.make_node("Concat", ["nobody", "single", "pairs"], ["scores_by_class"], axis=1),
        helper.make_node("Transpose", ["scores_by_class"], ["scores"], perm=[0, 2, 1]),
    ]
    initializers = [
        const("level", 10 ** (SPEECH_DBFS / 10)),
        const("one", 1.0),
        const("zero", 0.0),
        const("local_count", float(LOCAL_SPEAKERS)),
        const("local_ids", np.arange(LOCAL_SPEAKERS).reshape(1, LOCAL_SPEAKERS, 1)),
        const("pairs", np.zeros((1, CLASSES - 1 - LOCAL_SPEAKERS, frames))),
        const("one_before", [0, 0, 1, 0, 0, 0], np.int64),
        const("slice_from", [0], np.int64),
        const("slice_to", [frames], np.int64),
        const("time_axis", [2], np.int64),
        const("time_axis_scalar", 2, np.int64),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, frames, CLASSES])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    for key, value in {
        "sample_rate": SAMPLE_RATE,
        "window_size": WINDOW,
        "receptive_field_size": RECEPTIVE_FIELD,
        "receptive_field_shift": FRAME_SHIFT,
        "num_speakers": LOCAL_SPEAKERS,
        "powerset_max_classes": 2,
        "num_classes": CLASSES,
    }.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def voices_model(path):
    bands = np.zeros((BINS, BANDS), dtype=np.float32)
    width = BINS // BANDS
    for b in range(BANDS):
        bands[b * width:(b + 1) * width, b] = SHARPNESS / width
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["spectrum"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["spectrum", "bands"], ["band_levels"]),
        helper.make_node("Softmax", ["band_levels"], ["embedding"], axis=1),
    ]
    graph = helper.make_graph(nodes, "voices", [features(BINS)], [embedding(BANDS)],
                              [numpy_helper.from_array(bands, "bands")])
    finish(graph, BANDS, path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    segmentation_model(os.path.join(out, "segmentation.onnx"))
    voices_model(os.path.join(out, "voices.onnx"))


if __name__ == "__main__":
    main()
