// Runs an ONNX graph with ONNX Runtime on one thread, as the library does, for the model tools'
// checks and timings.
//
//   kv_onnx_run <model.onnx> <input.raw> <output.raw> [--repeat N]
//
// input.raw holds every graph input in turn as raw float32 values (each in its declared shape);
// output.raw receives every output in turn the same way. An input file holding several such sets
// one after another runs the graph once per set (outputs one set after another). With --repeat the graph runs N more
// times on the same input and the mean milliseconds per run is printed as "onnx_run_ms: <value> ms". With
// KV_ORT_PROFILE=<prefix> in the environment ONNX Runtime writes its per-node profile to <prefix>_<date>.json (for
// finding where a network spends its time).
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 6 && std::string(argv[4]) == "--repeat")) {
        std::cerr << "usage: kv_onnx_run <model.onnx> <input.raw> <output.raw> [--repeat N]\n";
        return 2;
    }
#ifdef ORT_API_MANUAL_INIT
    Ort::InitApi();
#endif
    try {
        Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kv_onnx_run");
        Ort::SessionOptions opts;
        opts.SetIntraOpNumThreads(1);
        opts.SetInterOpNumThreads(1);
        if (const char* profile = std::getenv("KV_ORT_PROFILE")) opts.EnableProfiling(profile);
        Ort::Session session(env, argv[1], opts);
        Ort::AllocatorWithDefaultOptions alloc;

        std::ifstream in2(argv[2], std::ios::binary | std::ios::ate);
        const auto bytes = static_cast<size_t>(in2.tellg());
        in2.seekg(0);
        std::vector<float> data(bytes / sizeof(float));
        in2.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));

        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<std::string> inNames, outNames;
        std::vector<std::vector<int64_t>> shapes;
        std::vector<size_t> sizes;
        size_t perSet = 0;
        for (size_t i = 0; i < session.GetInputCount(); ++i) {
            inNames.push_back(session.GetInputNameAllocated(i, alloc).get());
            shapes.push_back(session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
            sizes.push_back(static_cast<size_t>(
                std::accumulate(shapes.back().begin(), shapes.back().end(), int64_t{1}, std::multiplies<int64_t>())));
            perSet += sizes.back();
        }
        if (perSet == 0 || data.size() < perSet || data.size() % perSet != 0) {
            std::cerr << "input file holds " << data.size() << " values, not a multiple of the " << perSet
                      << " one run takes\n";
            return 1;
        }
        for (size_t i = 0; i < session.GetOutputCount(); ++i)
            outNames.push_back(session.GetOutputNameAllocated(i, alloc).get());
        std::vector<const char*> inPtr, outPtr;
        for (auto& s : inNames) inPtr.push_back(s.c_str());
        for (auto& s : outNames) outPtr.push_back(s.c_str());

        std::vector<Ort::Value> inputs;
        auto bind = [&](size_t set) {
            inputs.clear();
            size_t used = set * perSet;
            for (size_t i = 0; i < sizes.size(); ++i) {
                inputs.push_back(Ort::Value::CreateTensor<float>(mem, data.data() + used, sizes[i], shapes[i].data(),
                                                                 shapes[i].size()));
                used += sizes[i];
            }
        };
        auto run = [&] {
            return session.Run(Ort::RunOptions{nullptr}, inPtr.data(), inputs.data(), inputs.size(), outPtr.data(),
                               outPtr.size());
        };
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        for (size_t set = 0; set < data.size() / perSet; ++set) {
            bind(set);
            auto result = run();
            for (auto& v : result) {
                const float* d = v.GetTensorData<float>();
                out.write(
                    reinterpret_cast<const char*>(d),
                    static_cast<std::streamsize>(v.GetTensorTypeAndShapeInfo().GetElementCount() * sizeof(float)));
            }
        }
        if (argc == 6) {
            const int n = std::max(1, std::atoi(argv[5]));
            const auto t0 = std::chrono::steady_clock::now();
            for (int k = 0; k < n; ++k) run();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
            std::printf("onnx_run_ms: %.3f ms\n", ms);
        }
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "kv_onnx_run: " << e.what() << "\n";
        return 1;
    }
}
