// Reads the members of a dlib shape predictor file with dlib's own deserialiser.
#pragma once

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/serialize.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtools {

// The predictor keeps its members private; its serialiser writes them in a fixed
// order, so reading them back one by one with dlib's deserialise gives them all.
struct PredictorMembers {
    dlib::matrix<float, 0, 1> initial_shape;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchor_idx;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
};

inline PredictorMembers readPredictorMembers(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    PredictorMembers p;
    int version = 0;
    dlib::deserialize(version, in);
    if (version != 1) throw std::runtime_error("unexpected shape predictor version " + std::to_string(version));
    dlib::deserialize(p.initial_shape, in);
    dlib::deserialize(p.forests, in);
    dlib::deserialize(p.anchor_idx, in);
    dlib::deserialize(p.deltas, in);
    return p;
}

}  // namespace kvtools
