#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/KVAffectNetRecords.h"
#include "runtime/KVExport.h"

namespace tvk {

class KVAffectNet;

// Valence, arousal and dominance of one face; one call of add_frame_data per frame, then run.
class KV_EXPORT KVAffectNetAPI {
public:
    KVAffectNetAPI();
    ~KVAffectNetAPI();
    KVAffectNetAPI(const KVAffectNetAPI&) = delete;
    KVAffectNetAPI& operator=(const KVAffectNetAPI&) = delete;

    int init();
    void set_nthreads(const uint16_t& n);
    void print_model_info();

    // Adds one frame: the landmarks (x and y of equal, non-zero length) and the action-unit values
    // (as many as names). 0 when a row was added.
    int add_frame_data(const std::vector<float>& x, const std::vector<float>& y,
                       const std::vector<std::string>& au_names, const std::vector<float>& au_values);
    void set_face_points(const std::vector<float>& x, const std::vector<float>& y);
    int set_action_units(const std::vector<std::string>& au_names, const std::vector<float>& au_values);
    int extract_features();

    // 0 with a result, 4 while fewer than 30 rows are held, else the runtime's code.
    int run();
    void get_predictions(KVAffectPredictions& out);
    void reset();

    void get_features(std::vector<std::vector<float>>& rows);
    void get_raw_valence(std::vector<float>& out);
    void get_raw_arousal(std::vector<float>& out);
    void get_raw_dominance(std::vector<float>& out);
    void overlay(const uint16_t& width, const uint16_t& height, const uint16_t& channels, uint8_t* data);

private:
    std::string tag_ = "KV.AffectNetAPI";
    std::unique_ptr<KVAffectNet> net_;
};

}  // namespace tvk
