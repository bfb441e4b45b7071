#!/usr/bin/python3
"""Writes a tiny llama model with random weights for the runtime's tests.

    tiny_model.py LLAMA_SOURCE OUT.gguf [SEED]

Two layers, 64 wide, with the vocabulary of the source tree's
models/ggml-vocab-llama-spm.gguf: it loads in a moment and answers nonsense.
"""
import sys
from pathlib import Path

src = Path(sys.argv[1])
sys.path.insert(0, str(src / "gguf-py"))
import numpy as np  # noqa: E402
import gguf  # noqa: E402

out = sys.argv[2]
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
rng = np.random.default_rng(seed)

vocab = gguf.GGUFReader(str(src / "models" / "ggml-vocab-llama-spm.gguf"))
w = gguf.GGUFWriter(out, "llama")
n_vocab = 0
for name, field in vocab.fields.items():
    if not name.startswith("tokenizer."):
        continue
    vtype = field.types[0]
    value = field.contents()
    if vtype == gguf.GGUFValueType.ARRAY:
        if name == "tokenizer.ggml.tokens":
            n_vocab = len(value)
        w.add_key_value(name, value, vtype, sub_type=field.types[-1])
    else:
        w.add_key_value(name, value, vtype)

embd, ff, layers, heads = 64, 128, 2, 4
w.add_context_length(2048)
w.add_embedding_length(embd)
w.add_block_count(layers)
w.add_feed_forward_length(ff)
w.add_head_count(heads)
w.add_head_count_kv(heads)
w.add_layer_norm_rms_eps(1e-5)
w.add_rope_dimension_count(embd // heads)
w.add_vocab_size(n_vocab)
w.add_file_type(gguf.LlamaFileType.ALL_F32)


def rand(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


w.add_tensor("token_embd.weight", rand(n_vocab, embd))
w.add_tensor("output_norm.weight", np.ones(embd, dtype=np.float32))
w.add_tensor("output.weight", rand(n_vocab, embd))
for i in range(layers):
    b = f"blk.{i}."
    w.add_tensor(b + "attn_norm.weight", np.ones(embd, dtype=np.float32))
    for t in ("attn_q", "attn_k", "attn_v", "attn_output"):
        w.add_tensor(b + t + ".weight", rand(embd, embd))
    w.add_tensor(b + "ffn_norm.weight", np.ones(embd, dtype=np.float32))
    w.add_tensor(b + "ffn_gate.weight", rand(ff, embd))
    w.add_tensor(b + "ffn_up.weight", rand(ff, embd))
    w.add_tensor(b + "ffn_down.weight", rand(embd, ff))

w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()
