#include "train_script.h"

namespace qor::trainer {

// Run as `python3 train.py meta.json` inside the work directory. Every inconsistency of the
// inputs (short files, sizes that are not V x H, ids outside the vocabulary, a missing package)
// ends it with a non-zero status.
const char kTrainScript[] = R"PY(# deterministic pytorch bridge training (S23-4)
import json
import sys

import numpy as np
import torch

torch.manual_seed(0)
torch.set_num_threads(1)

with open(sys.argv[1], "r", encoding="utf-8") as f:
    meta = json.load(f)
V = int(meta["vocab"])
H = int(meta["hidden"])


def load_matrix(name):
    m = np.fromfile(name, dtype="<f4").reshape(V, H).copy()
    return torch.nn.Parameter(torch.from_numpy(m))


E = load_matrix("emb.f32")
Hh = load_matrix("head.f32")
opt = torch.optim.SGD([E, Hh], lr=0.05, momentum=0.0, weight_decay=0.0)

with open("ids.bin", "rb") as f:
    raw = f.read()
nl = int(np.frombuffer(raw, dtype="<u8", count=1)[0])
ends = np.frombuffer(raw, dtype="<u8", count=nl, offset=8)
body = np.frombuffer(raw, dtype="<i4", offset=8 + 8 * nl)
# Indexing would wrap negative ids and the loss would skip -100: refuse them.
if body.size and (int(body.min()) < 0 or int(body.max()) >= V):
    sys.exit("train.py: ids.bin holds a token id outside 0..%d" % (V - 1))
lines = []
start = 0
for end in ends:
    end = int(end)
    lines.append(torch.from_numpy(body[start:end].astype(np.int64)))
    start = end

for epoch in range(4):
    tot = 0.0
    for ids in lines:
        if ids.numel() < 2:
            continue
        x = E[ids[:-1]].mean(dim=0, keepdim=True)
        logits = x @ (E + Hh).t()
        loss = torch.nn.functional.cross_entropy(logits, ids[-1:])
        opt.zero_grad()
        loss.backward()
        opt.step()
        tot += float(loss.item())
    print("epoch %d loss %.4f" % (epoch, tot / max(1, nl)), flush=True)

E.detach().numpy().astype("<f4").tofile("emb_out.f32")
Hh.detach().numpy().astype("<f4").tofile("head_out.f32")
)PY";

}  // namespace qor::trainer
