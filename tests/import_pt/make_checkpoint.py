"""Writes real PyTorch checkpoints with torch.save for the importer tests.

  make_checkpoint.py blob MANIFEST OUT        tensors of MANIFEST (JSON) saved to OUT
  make_checkpoint.py shards MANIFEST DIR N    the same as N shards pytorch_model-i-of-N.bin
                                              with pytorch_model.bin.index.json in DIR
  make_checkpoint.py views OUT                a module's state dict with views of one
                                              storage at offsets, a tied tensor and a scalar
  make_checkpoint.py refusals DIR             checkpoints the reader must refuse

MANIFEST: {"blob": path, "tensors": [{"name", "dtype" (F32, F16, BF16), "shape", "offset"}]};
each tensor's bytes are its row-major elements at that offset of the blob.
"""
import collections
import json
import os
import sys

import torch

DTYPES = {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16}


def from_manifest(path):
    with open(path) as f:
        m = json.load(f)
    with open(m["blob"], "rb") as f:
        blob = f.read()
    sd = collections.OrderedDict()
    for t in m["tensors"]:
        dtype = DTYPES[t["dtype"]]
        n = 1
        for d in t["shape"]:
            n *= d
        size = n * torch.tensor([], dtype=dtype).element_size()
        raw = bytearray(blob[t["offset"]:t["offset"] + size])
        sd[t["name"]] = torch.frombuffer(raw, dtype=torch.uint8).view(dtype).reshape(t["shape"]).clone()
    return sd


def shards(sd, out_dir, n):
    names = list(sd)
    weight_map = {}
    for i in range(n):
        file = "pytorch_model-%05d-of-%05d.bin" % (i + 1, n)
        part = collections.OrderedDict((k, sd[k]) for k in names[i::n])
        for k in part:
            weight_map[k] = file
        torch.save(part, os.path.join(out_dir, file))
    with open(os.path.join(out_dir, "pytorch_model.bin.index.json"), "w") as f:
        json.dump({"metadata": {"total_size": 0}, "weight_map": weight_map}, f)


def views(out):
    m = torch.nn.Linear(4, 3)
    with torch.no_grad():
        m.weight.copy_(torch.arange(12, dtype=torch.float32).view(3, 4))
        m.bias.copy_(torch.arange(3, dtype=torch.float32) + 100)
    sd = m.state_dict()  # an OrderedDict with _metadata: BUILD on the root
    base = torch.arange(24, dtype=torch.float32)
    sd["slice"] = base[4:10]
    sd["mat"] = base[10:22].view(3, 4)
    sd["tied"] = sd["mat"]  # the same tensor again: a memo reference
    sd["half"] = torch.arange(6, dtype=torch.float16).view(2, 3)
    sd["brain"] = torch.arange(8, dtype=torch.bfloat16)[5:]
    sd["scalar"] = torch.tensor(2.5)
    torch.save(sd, out)


def refusals(out_dir):
    w = torch.arange(6, dtype=torch.float32).view(2, 3)
    cases = {
        "double.pt": {"w": w.double()},
        "transposed.pt": {"w": w.t()},
        "nontensor.pt": {"w": w, "step": 3},
        "nested.pt": {"model": {"w": w}},
        "int64.pt": {"ids": torch.arange(4)},
    }
    for name, sd in cases.items():
        torch.save(sd, os.path.join(out_dir, name))


def main():
    mode = sys.argv[1]
    if mode == "blob":
        torch.save(from_manifest(sys.argv[2]), sys.argv[3])
    elif mode == "shards":
        shards(from_manifest(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "views":
        views(sys.argv[2])
    elif mode == "refusals":
        refusals(sys.argv[2])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
