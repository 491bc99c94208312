// Build-time tool: reads a dlib shape predictor file with dlib's own deserialiser
// and writes its members as plain little-endian arrays for the landmark-network
// converter (dlib_landmarks.py).
//
//   kv_dlib_shape_dump <shape_predictor.dat> <output file>
//
// Output layout (all integers uint32, all reals float32):
//   "KVSPDUMP" magic (8 bytes), version 1
//   levels L, trees per level T, splits per tree S, leaves per tree N, parts P, pixels per level F
//   initial shape: 2P floats (x0, y0, x1, y1, ...), in the unit square of the face box
//   per level: anchor index F uints, deltas 2F floats (dx, dy),
//              split first pixel T*S uints, split second pixel T*S uints, split threshold T*S floats,
//              leaf values T*N*2P floats
// The cascade is checked to be regular (same counts on every level and tree), which
// is what the converter relies on.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlib_predictor_io.h"

namespace {

class Writer {
public:
    explicit Writer(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot write " + path);
    }
    void u32(std::uint64_t v) {
        if (v > 0xffffffffu) throw std::runtime_error("value does not fit 32 bits");
        const std::uint32_t x = static_cast<std::uint32_t>(v);
        out_.write(reinterpret_cast<const char*>(&x), sizeof x);
    }
    void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void bytes(const char* b, std::size_t n) { out_.write(b, static_cast<std::streamsize>(n)); }
    void finish() {
        out_.flush();
        if (!out_) throw std::runtime_error("write failed");
    }

private:
    std::ofstream out_;
};

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("irregular cascade: " + what);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kv_dlib_shape_dump <shape_predictor.dat> <output file>\n";
        return 2;
    }
    try {
        const kvtools::PredictorMembers p = kvtools::readPredictorMembers(argv[1]);
        const std::size_t levels = p.forests.size();
        require(levels > 0 && p.anchor_idx.size() == levels && p.deltas.size() == levels, "level counts");
        const std::size_t trees = p.forests[0].size();
        require(trees > 0, "empty forest");
        const std::size_t splits = p.forests[0][0].splits.size();
        const std::size_t leaves = p.forests[0][0].leaf_values.size();
        const std::size_t dims = static_cast<std::size_t>(p.initial_shape.size());
        const std::size_t pixels = p.anchor_idx[0].size();
        require(leaves == splits + 1 && dims % 2 == 0, "tree shape");

        Writer w(argv[2]);
        w.bytes("KVSPDUMP", 8);
        w.u32(1);
        w.u32(levels);
        w.u32(trees);
        w.u32(splits);
        w.u32(leaves);
        w.u32(dims / 2);
        w.u32(pixels);
        for (std::size_t i = 0; i < dims; ++i) w.f32(p.initial_shape(static_cast<long>(i)));
        for (std::size_t l = 0; l < levels; ++l) {
            require(p.forests[l].size() == trees, "trees on level " + std::to_string(l));
            require(p.anchor_idx[l].size() == pixels && p.deltas[l].size() == pixels, "pixels on level " + std::to_string(l));
            for (unsigned long a : p.anchor_idx[l]) {
                require(a < dims / 2, "anchor index");
                w.u32(a);
            }
            for (const auto& d : p.deltas[l]) {
                w.f32(d.x());
                w.f32(d.y());
            }
            for (const auto& t : p.forests[l]) {
                require(t.splits.size() == splits && t.leaf_values.size() == leaves, "tree on level " + std::to_string(l));
                for (const auto& s : t.splits) {
                    require(s.idx1 < pixels, "split pixel");
                    w.u32(s.idx1);
                }
            }
            for (const auto& t : p.forests[l])
                for (const auto& s : t.splits) {
                    require(s.idx2 < pixels, "split pixel");
                    w.u32(s.idx2);
                }
            for (const auto& t : p.forests[l])
                for (const auto& s : t.splits) w.f32(s.thresh);
            for (const auto& t : p.forests[l])
                for (const auto& leaf : t.leaf_values) {
                    require(static_cast<std::size_t>(leaf.size()) == dims, "leaf size");
                    for (long k = 0; k < leaf.size(); ++k) w.f32(leaf(k));
                }
        }
        w.finish();
        std::cout << "shape predictor: " << levels << " levels x " << trees << " trees of " << leaves << " leaves, "
                  << dims / 2 << " parts, " << pixels << " pixels per level\n";
    } catch (const std::exception& e) {
        std::cerr << "kv_dlib_shape_dump: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
