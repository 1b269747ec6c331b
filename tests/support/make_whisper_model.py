#!/usr/bin/env python3
"""Writes a tiny speech model that the real whisper-cli loads and runs, for the tests.

No trained weights can be had here, so this builds a model file in whisper.cpp's own
format (the "ggml" magic, the hyper-parameters, the mel filters, the token vocabulary and
the named tensors) with tiny dimensions: one encoder and one decoder block of width 64,
the multilingual vocabulary of 51865 tokens (50257 text tokens written out, the special,
language and timestamp tokens that the program adds itself), the standard 1500 audio and
448 text positions, and 16-bit weights where a real model has them.

The weights are random and small, except for the decoder, which is shaped so that it
writes ordinary words instead of ending at once: its attention outputs are zero and its
feed-forward block maps each token of one fixed chain onto the next one, so whatever the
audio the decoder writes, for every 30-second window of it,

  <|0.00|> the meeting notes are ready <|0.40|><|0.50|> please review them today <|1.00|>

that is two segments, [0.00, 0.40] and [0.50, 1.00] seconds into the window, and "en" as
the detected language. The text is noise as far as the audio goes; what it proves is the
recogniser's contract: its command line, its model loading and its JSON output.

Usage: make_whisper_model.py <output file>
"""

import struct
import sys

import numpy as np

N_VOCAB = 51865  # multilingual: 99 languages
N_TEXT_TOKENS = 50257  # ids below the end-of-text token
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_STATE = 64
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT_BINS = 201  # a 400-point transform at 16 kHz

# The special tokens of a multilingual vocabulary with 99 languages, as the program numbers
# them.
EOT = 50257
SOT = 50258
LANG_EN = SOT + 1
TRANSCRIBE = 50359
TIMESTAMP_BEGIN = 50364  # <|0.00|>; one token per 0.02 s after it

WORDS_1 = [" the", " meeting", " notes", " are", " ready"]
WORDS_2 = [" please", " review", " them", " today"]

# A few hundred ordinary words head the generated part of the vocabulary, the chain's
# among them, so that tokenised prompts and texts look like a real vocabulary's.
COMMON_WORDS = (
    "the meeting notes are ready please review them today and that have for not with you this but his "
    "from they say her she will one all would there their what out about who get which when make can "
    "like time just him know take people into year your good some could see other than then now look "
    "only come its over think also back after use two how our work first well way even new want "
    "because any these give day most us budget plan team project design report week month call "
    "agenda action item decision question follow next review update schedule deadline customer "
    "product release launch sales quarter numbers hiring feedback notes summary monday tuesday "
    "wednesday thursday friday morning afternoon everyone thanks thank yes okay right sure maybe"
).split()


def vocabulary():
    """The 50257 text tokens: the 256 single bytes, then words and syllable pieces, each once."""
    tokens = [bytes([b]) for b in range(256)]
    seen = set(tokens)

    def add(text):
        raw = text.encode("utf-8")
        if raw not in seen and len(tokens) < N_TEXT_TOKENS:
            seen.add(raw)
            tokens.append(raw)

    for w in COMMON_WORDS + [w.strip() for w in WORDS_1 + WORDS_2]:
        add(" " + w)
        add(w)
        add(" " + w.capitalize())
    onsets = ["", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
              "z", "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ea", "ee", "oo", "ou"]
    codas = ["", "n", "r", "s", "t", "l", "m", "nd", "ng", "st", "ck"]
    syllables = [o + v + c for o in onsets for v in vowels for c in codas]
    for s in syllables:
        add(" " + s)
        add(s)
    for a in syllables:
        for b in syllables:
            if len(tokens) >= N_TEXT_TOKENS:
                return tokens
            add(" " + a + b)
    return tokens


def mel_filters():
    """The Slaney-style triangular filters of 80 mel bands over 0 to 8 kHz."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        mel = f / (200.0 / 3)
        log_region = f >= 1000.0
        return np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mel)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        f = m * (200.0 / 3)
        log_region = m >= 15.0
        return np.where(log_region, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)

    fft_freqs = np.linspace(0, 8000, N_FFT_BINS)
    hz = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), N_MELS + 2))
    weights = np.zeros((N_MELS, N_FFT_BINS))
    for i in range(N_MELS):
        lower = (fft_freqs - hz[i]) / (hz[i + 1] - hz[i])
        upper = (hz[i + 2] - fft_freqs) / (hz[i + 2] - hz[i + 1])
        weights[i] = np.maximum(0, np.minimum(lower, upper)) * (2.0 / (hz[i + 2] - hz[i]))
    return weights.astype(np.float32)


def chain():
    """The decoder's fixed path: each token and the one the decoder writes after it."""
    ts = lambda seconds: TIMESTAMP_BEGIN + round(seconds / 0.02)
    ids = {w: VOCAB.index(w.encode("utf-8")) for w in WORDS_1 + WORDS_2}
    path = ([SOT, LANG_EN, TRANSCRIBE, ts(0.0)] + [ids[w] for w in WORDS_1] + [ts(0.40), ts(0.50)]
            + [ids[w] for w in WORDS_2] + [ts(1.00), EOT])
    return path


def weights(rng):
    d = N_STATE
    small = lambda *shape: (rng.standard_normal(shape) * 0.02).astype(np.float32)
    zeros = lambda *shape: np.zeros(shape, dtype=np.float32)
    ones = lambda *shape: np.ones(shape, dtype=np.float32)
    t = {}
    t["encoder.positional_embedding"] = small(N_AUDIO_CTX, d)
    t["encoder.conv1.weight"] = small(d, N_MELS, 3)
    t["encoder.conv1.bias"] = zeros(d, 1)
    t["encoder.conv2.weight"] = small(d, d, 3)
    t["encoder.conv2.bias"] = zeros(d, 1)
    t["encoder.ln_post.weight"] = ones(d)
    t["encoder.ln_post.bias"] = zeros(d)
    for i in range(N_LAYER):
        p = f"encoder.blocks.{i}."
        t[p + "mlp_ln.weight"] = ones(d)
        t[p + "mlp_ln.bias"] = zeros(d)
        t[p + "mlp.0.weight"] = small(4 * d, d)
        t[p + "mlp.0.bias"] = zeros(4 * d)
        t[p + "mlp.2.weight"] = small(d, 4 * d)
        t[p + "mlp.2.bias"] = zeros(d)
        t[p + "attn_ln.weight"] = ones(d)
        t[p + "attn_ln.bias"] = zeros(d)
        t[p + "attn.query.weight"] = small(d, d)
        t[p + "attn.query.bias"] = zeros(d)
        t[p + "attn.key.weight"] = small(d, d)
        t[p + "attn.value.weight"] = small(d, d)
        t[p + "attn.value.bias"] = zeros(d)
        t[p + "attn.out.weight"] = small(d, d)
        t[p + "attn.out.bias"] = zeros(d)

    # Token embeddings (also the output projection): small random vectors, except along the
    # chain, where token k is s·(e[2k] − e[2k+1]), a vector of zero mean that layer
    # normalisation only rescales.
    path = chain()
    assert 2 * len(path) <= d
    scale = 2.0
    emb = (rng.standard_normal((N_VOCAB, d)) * 0.01).astype(np.float32)
    direction = {}
    for k, tok in enumerate(path):
        v = np.zeros(d, dtype=np.float32)
        v[2 * k], v[2 * k + 1] = 1.0, -1.0
        direction[tok] = v
        emb[tok] = scale * v
    t["decoder.token_embedding.weight"] = emb
    t["decoder.positional_embedding"] = (rng.standard_normal((N_TEXT_CTX, d)) * 0.001).astype(np.float32)
    t["decoder.ln.weight"] = ones(d)
    t["decoder.ln.bias"] = zeros(d)

    # The feed-forward block computes A·x exactly, since gelu(z) − gelu(−z) = z: A maps each
    # chain token's direction onto the next one's, ten times as strong as the token itself,
    # so the next token wins the output projection by a wide margin (over the timestamps'
    # summed probability too).
    normed = np.sqrt(d / 2.0)  # a chain direction after layer normalisation, per component
    a = np.zeros((d, d), dtype=np.float32)
    for cur, nxt in zip(path, path[1:]):
        a += np.outer(direction[nxt], direction[cur]) * (10 * scale / normed / 2.0)
    for i in range(N_LAYER):
        p = f"decoder.blocks.{i}."
        for prefix in ("attn", "cross_attn"):
            t[p + prefix + "_ln.weight"] = ones(d)
            t[p + prefix + "_ln.bias"] = zeros(d)
            t[p + prefix + ".query.weight"] = small(d, d)
            t[p + prefix + ".query.bias"] = zeros(d)
            t[p + prefix + ".key.weight"] = small(d, d)
            t[p + prefix + ".value.weight"] = small(d, d)
            t[p + prefix + ".value.bias"] = zeros(d)
            # Attention adds nothing to the stream: the decoder follows its chain.
            t[p + prefix + ".out.weight"] = zeros(d, d)
            t[p + prefix + ".out.bias"] = zeros(d)
        up = zeros(4 * d, d)
        up[:d], up[d:2 * d] = a, -a
        down = zeros(d, 4 * d)
        down[:, :d], down[:, d:2 * d] = np.eye(d), -np.eye(d)
        t[p + "mlp_ln.weight"] = ones(d)
        t[p + "mlp_ln.bias"] = zeros(d)
        t[p + "mlp.0.weight"] = up
        t[p + "mlp.0.bias"] = zeros(4 * d)
        t[p + "mlp.2.weight"] = down
        t[p + "mlp.2.bias"] = zeros(d)
    return t


def write(path):
    rng = np.random.default_rng(37)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))  # "ggml"
        ftype = 1  # 16-bit weights
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                            N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, ftype))
        filters = mel_filters()
        f.write(struct.pack("<2i", N_MELS, N_FFT_BINS))
        f.write(filters.tobytes())
        f.write(struct.pack("<i", len(VOCAB)))
        for token in VOCAB:
            f.write(struct.pack("<I", len(token)))
            f.write(token)
        for name, data in weights(rng).items():
            # Positional embeddings, biases and norms stay 32-bit, as in a converted model.
            wide = data.ndim == 1 or name.endswith(".bias") or name.endswith("positional_embedding")
            data = data.astype(np.float32 if wide else np.float16)
            raw_name = name.encode("ascii")
            f.write(struct.pack("<3i", data.ndim, len(raw_name), 0 if wide else 1))
            for n in reversed(data.shape):
                f.write(struct.pack("<i", n))
            f.write(raw_name)
            f.write(data.tobytes())


VOCAB = vocabulary()
assert len(VOCAB) == N_TEXT_TOKENS, len(VOCAB)

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_whisper_model.py <output file>")
    write(sys.argv[1])
