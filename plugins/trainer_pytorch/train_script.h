// The training program that the external-script trainer writes as train.py before every run.
#pragma once

namespace qor::trainer {

extern const char kTrainScript[];

}  // namespace qor::trainer
