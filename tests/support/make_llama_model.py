#!/usr/bin/env python3
"""Writes a tiny language model that the real llama-cli loads and runs, for the tests.

No trained weights can be had here, so this writes a GGUF file with llama.cpp's own
gguf-py: the "llama" architecture with one block of width 64, two heads, a feed-forward
width of 64, a sentencepiece vocabulary of the three control tokens, the 256 byte tokens
and one piece per stretch of RECAP, and a Phi-style chat template (a real model carries
one, and the program changes how it runs when it finds one).

The weights are shaped so that the next token depends only on the current one: the
attention and feed-forward outputs are zero, so the last hidden state is the current
token's embedding. Each piece of RECAP has an embedding of its own (one dimension each);
every other token shares one more dimension. The output matrix maps a piece's dimension
onto the next piece, the last piece's onto the end of text, and the shared dimension onto
the first piece, with a margin that no temperature or repetition penalty of our command
line can overturn. So whatever the prompt (its tokens are byte tokens, and it ends in a
line feed), the model answers RECAP and stops.

Usage: make_llama_model.py <gguf-py folder> <output file>
"""

import sys

import numpy as np

# The answer, written in pieces of a few characters, each a token of its own.
RECAP = (
    '{"summary":"The generated model read the budget review.",'
    '"key_points":["The budget review is on Monday"],'
    '"action_items":["[Ana] to send the design notes (by Friday)"],'
    '"decisions":["Keep the launch date"],"open_questions":[]}'
)
PIECE_CHARS = 4

N_EMBD = 64
N_HEAD = 2
N_FF = 64
N_CTX = 8192
MARGIN = 40.0  # logit of the chosen token; every other one is 0

# Phi's turns, as the tokenizer's chat template of a real Phi model writes them.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|' + message['role'] + '|>\n' + message['content'] + '<|end|>\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|assistant|>\n' }}{% endif %}"
)


def pieces(text):
    """Splits text into unique pieces of at least two characters."""
    out, seen, i = [], set(), 0
    while i < len(text):
        n = PIECE_CHARS
        while i + n < len(text) and text[i:i + n] in seen:
            n += 1
        piece = text[i:i + n]
        if len(text) - (i + n) < 2:  # no one-character tail
            piece = text[i:]
        if piece in seen:
            raise SystemExit("cannot split the recap into unique pieces")
        seen.add(piece)
        out.append(piece)
        i += len(piece)
    return out


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.path.insert(0, sys.argv[1])
    import gguf  # noqa: E402  (from the llama.cpp tree the program was built from)

    chain = pieces(RECAP)
    # Sentencepiece writes a space as U+2581 in a piece.
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256
    first_piece = len(tokens)
    tokens += [p.replace(" ", "\u2581") for p in chain]
    types += [gguf.TokenType.NORMAL] * len(chain)
    n_vocab = len(tokens)
    eos = 2
    shared = len(chain)  # the dimension of every token outside the chain
    if shared >= N_EMBD:
        raise SystemExit("the recap has more pieces than the model has dimensions")

    embd = np.zeros((n_vocab, N_EMBD), dtype=np.float32)
    embd[:, shared] = 1.0
    output = np.zeros((n_vocab, N_EMBD), dtype=np.float32)
    output[first_piece, shared] = MARGIN
    for k in range(len(chain)):
        embd[first_piece + k, shared] = 0.0
        embd[first_piece + k, k] = 1.0
        following = first_piece + k + 1 if k + 1 < len(chain) else eos
        output[following, k] = MARGIN
    # The final norm scales a one-hot state by sqrt(width); the margin is meant after it.
    output /= np.sqrt(N_EMBD)

    w = gguf.GGUFWriter(sys.argv[2], "llama")
    w.add_name("tallywick-test-recap")
    w.add_context_length(N_CTX)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(1)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * n_vocab)
    w.add_token_types(types)
    w.add_unk_token_id(0)
    w.add_bos_token_id(1)
    w.add_eos_token_id(eos)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)
    w.add_chat_template(CHAT_TEMPLATE)

    zeros = lambda *shape: np.zeros(shape, dtype=np.float32)  # noqa: E731
    ones = lambda n: np.ones(n, dtype=np.float32)  # noqa: E731
    w.add_tensor("token_embd.weight", embd)
    w.add_tensor("output_norm.weight", ones(N_EMBD))
    w.add_tensor("output.weight", output)
    w.add_tensor("blk.0.attn_norm.weight", ones(N_EMBD))
    for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
        w.add_tensor(f"blk.0.{name}.weight", zeros(N_EMBD, N_EMBD))
    w.add_tensor("blk.0.ffn_norm.weight", ones(N_EMBD))
    w.add_tensor("blk.0.ffn_gate.weight", zeros(N_FF, N_EMBD))
    w.add_tensor("blk.0.ffn_up.weight", zeros(N_FF, N_EMBD))
    w.add_tensor("blk.0.ffn_down.weight", zeros(N_EMBD, N_FF))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
