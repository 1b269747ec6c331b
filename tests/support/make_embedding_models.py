#!/usr/bin/python3
"""Writes small speaker-embedding models that the real sherpa-onnx library accepts.

The library computes 80-bin log-mel filterbank frames itself and hands the model one
input of shape [1, frames, 80]; the model answers one output of shape [1, dim]. It reads
these metadata keys and stops the whole process when one of them is missing:
"framework" ("wespeaker" selects the plain fbank-in, embedding-out form), "output_dim",
"sample_rate", "normalize_samples" and "language".

Usage: make_embedding_models.py OUT_DIR VOICE_DIM

Models written (all weights fixed, so every run gives the same files):
  voice.onnx     a spectral-envelope embedding: the time mean of the filterbank frames,
                 less its own mean over the bins, projected on the first VOICE_DIM
                 cosine (DCT-II) basis vectors after the constant one. Two voices
                 with different timbre give clearly different directions; the same
                 voice gives nearly the same one whatever it says.
  frames.onnx    answers [number of frames, bins per frame]: shows exactly how much
                 audio reached the library and at which rate it was read.
  unfitting.onnx voice model that expects 40 bins per frame; the library's 80-bin frames
                 make it fail when the embedding is computed.
  no_output_dim.onnx, no_framework.onnx
                 voice model without that metadata key: the library ends the process
                 (exit 255) without "output_dim" and crashes without "framework".
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BINS = 80
OPSET = 13
IR_VERSION = 7


def metadata(model, dim, without=()):
    for key, value in {
        "framework": "wespeaker",
        "output_dim": str(dim),
        "sample_rate": "16000",
        "normalize_samples": "1",
        "language": "English",
    }.items():
        if key in without:
            continue
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value


def finish(graph, dim, path, without=()):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    metadata(model, dim, without)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def features(bins):
    return helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", bins])


def embedding(dim):
    return helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])


def voice_model(path, dim, bins=BINS, without=()):
    n = np.arange(bins)
    basis = np.stack([np.cos(np.pi * (n + 0.5) * k / bins) for k in range(1, dim + 1)], axis=1)
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["spectrum"], axes=[1], keepdims=0),
        helper.make_node("ReduceMean", ["spectrum"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["spectrum", "level"], ["shape"]),
        helper.make_node("MatMul", ["shape", "basis"], ["embedding"]),
    ]
    graph = helper.make_graph(nodes, "voice", [features(bins)], [embedding(dim)],
                              [numpy_helper.from_array(basis.astype(np.float32), "basis")])
    finish(graph, dim, path, without)


def frames_model(path):
    ints = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)
    nodes = [
        helper.make_node("Shape", ["feats"], ["dims"]),
        helper.make_node("Slice", ["dims", "from", "to"], ["sizes"]),
        helper.make_node("Cast", ["sizes"], ["values"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["values", "axis"], ["embedding"]),
    ]
    graph = helper.make_graph(nodes, "frames", [features(BINS)], [embedding(2)],
                              [ints("from", [1]), ints("to", [3]), ints("axis", [0])])
    finish(graph, 2, path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, dim = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    voice_model(os.path.join(out, "voice.onnx"), dim)
    frames_model(os.path.join(out, "frames.onnx"))
    voice_model(os.path.join(out, "unfitting.onnx"), dim, bins=40)
    for key in ("output_dim", "framework"):
        voice_model(os.path.join(out, "no_%s.onnx" % key), dim, without=(key,))


if __name__ == "__main__":
    main()
