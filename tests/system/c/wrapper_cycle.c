/*
 * A whole analysis through the flat C interface only, on a real face video:
 * the video is made with FFmpeg from a face photograph and decoded to raw BGR
 * frames through a pipe. Usage: wrapper_cycle_c <work folder>
 */
#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "QuorinWrapper.h"

/* Takes the wrapper through one whole life: calls before create, settings and init, a frame loop,
   overlays, texture layouts, and calls after dealloc. `main` makes a short clip, pulls it frame by
   frame through a pipe, and hands each detected face to `read_face`, which adds to the totals
   judged after the loop. A failed check is counted in `failures` and the run goes on, while a
   setup step that fails ends the program early. Result writing spans the frame loop and the
   texture calls, so the results file is examined only after it stops. */
#define WIDTH 640
#define HEIGHT 480
/* The cast comes first so that the whole product is computed as size_t: 640 * 480 * 3 = 921600
   bytes, the unit in which the pipe is read. */
#define FRAME_BYTES ((size_t)WIDTH * HEIGHT * 3)
#define PHOTO "/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg"

/* Raised by each failed CHECK; any value above 0 becomes exit status 1. */
static int failures = 0;

/* The do/while makes the macro a single statement, so it can stand after an unbraced `if`. The
   condition is evaluated once, which matters where it is itself a wrapper call, and the message
   arguments are evaluated only on failure. */
#define CHECK(cond, ...)                                   \
    do {                                                   \
        if (!(cond)) {                                     \
            fprintf(stderr, "FAILED %s:%d: ", __FILE__, __LINE__); \
            fprintf(stderr, __VA_ARGS__);                  \
            fputc('\n', stderr);                           \
            ++failures;                                    \
        }                                                  \
    } while (0)

/* Every getter on one face; counts the groups that were valid. */
static void read_face(int face, int* valid_detections, int* valid_landmarks) {
    /* Many getters here are called with their answer ignored: a face lacking that group is no
       failure. Where values are checked, the check sits behind an answer of 1, because the locals
       start without a value. */
    bool mouth, nose, left_eye, right_eye;
    QuorinWrapper_get_face_visibility(face, &mouth, &nose, &left_eye, &right_eye);

    float lx[QUORIN_WRAPPER_LANDMARKS], ly[QUORIN_WRAPPER_LANDMARKS];
    bool lv[QUORIN_WRAPPER_LANDMARKS];
    if (QuorinWrapper_get_landmarks(face, lx, ly, lv) == 1) {
        ++*valid_landmarks;
        CHECK(lx[30] > 0 && lx[30] < WIDTH && ly[30] > 0 && ly[30] < HEIGHT, "nose tip %f,%f outside the frame",
              lx[30], ly[30]);
    }

    float aus[QUORIN_WRAPPER_ACTION_UNITS], au_confidence;
    QuorinWrapper_get_aus(face, aus, &au_confidence);
    /* A buffer of three is deliberately small. The reported count may exceed that capacity, so the
       check asks for at least 3, and the starting -1 fails it if the count is never filled in. */
    float few[3];
    int au_count = -1;
    if (QuorinWrapper_get_aus_with_capacity(face, few, 3, &au_count, &au_confidence) == 1) {
        CHECK(au_count >= 3, "action-unit count %d", au_count);
    }

    float valence, arousal, dominance;
    if (QuorinWrapper_get_affect(face, &valence, &arousal, &dominance) == 1) {
        CHECK(valence >= -1.0f && valence <= 1.0f, "valence %f", valence);
    }

    float angles[4], vectors[6];
    bool left_occluded, right_occluded;
    QuorinWrapper_get_gaze(face, angles, vectors, &left_occluded, &right_occluded);

    float yaw, pitch, roll, hx, hy, hz;
    QuorinWrapper_get_head_angles(face, &yaw, &pitch, &roll);
    QuorinWrapper_get_head_position(face, &hx, &hy, &hz);

    int current = 0, count = 0;
    char name[QUORIN_WRAPPER_NAME_BYTES], persistent_id[QUORIN_WRAPPER_FACE_ID_BYTES];
    if (QuorinWrapper_get_face_id(face, &current, &count, name, persistent_id) == 1) {
        CHECK(current >= 1, "identity %d", current);
        CHECK(strlen(persistent_id) <= 64, "persistent id too long");
    }
    /* The same getter without text buffers: NULL for both strings has to be accepted. */
    QuorinWrapper_get_face_id(face, &current, &count, NULL, NULL);

    int x, y, w, h;
    if (QuorinWrapper_get_face_detection(face, &x, &y, &w, &h) == 1) {
        ++*valid_detections;
        /* A box may stick out of the frame but must overlap it sideways: x = -20 with w = 50 ends
           at 30 and passes, x = -50 with w = 50 ends at 0 and fails. */
        CHECK(w >= 1 && h >= 1 && x + w > 0 && x < WIDTH && y < HEIGHT, "box %d,%d %dx%d", x, y, w, h);
    }

    bool acceptable, blurry, too_dark, too_bright, nir;
    QuorinWrapper_get_image_quality(face, &acceptable, &blurry, &too_dark, &too_bright, &nir);

    bool talking;
    float talking_confidence;
    QuorinWrapper_get_vvad(face, &talking, &talking_confidence);

    char object[16];
    bool looking_ahead;
    if (QuorinWrapper_get_attention(face, object, (int)sizeof object, &looking_ahead) == 1) {
        CHECK(object[sizeof object - 1] == '\0', "attention object not terminated");
    }

    const int zones = QuorinWrapper_get_emotion_zones_count();
    /* Sized from the library's own count, since the first getter below is given no capacity. At
       least one element is requested because malloc(0) may return NULL. */
    float* probabilities = malloc(sizeof(float) * (size_t)(zones > 0 ? zones : 1));
    float zone_confidence;
    QuorinWrapper_get_emotion_zones(face, probabilities, &zone_confidence);
    int zone_count = -1;
    if (QuorinWrapper_get_emotion_zones_with_capacity(face, probabilities, zones, &zone_count, &zone_confidence) == 1) {
        CHECK(zone_count == zones, "zones of the face %d, labels %d", zone_count, zones);
    }
    free(probabilities);

    float confusion;
    QuorinWrapper_get_confusion(face, &confusion);
    bool intention;
    float engagement;
    QuorinWrapper_get_interaction_engagement(face, &intention, &engagement);
}

/* A missing file gives -1 and an empty one 0, so a single `> 0` test rejects both. */
static long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* Exit status 2 means no usable work folder, 1 a failed setup step or at least one failed check, 0
   a run with no failures. */
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
        return 2;
    }
    const char* work = argv[1];
    char cmd[2048], video[1024], csv[1024];
    snprintf(cmd, sizeof cmd, "mkdir -p '%s'", work);
    if (system(cmd) != 0) return 2;
    snprintf(video, sizeof video, "%s/face.avi", work);
    snprintf(csv, sizeof csv, "%s/results.csv", work);

    /* Calls before create answer without crashing. */
    CHECK(QuorinWrapper_init() == 2, "init before create");
    /* 2 is the answer expected whenever there is no instance; the same code is expected again
       after dealloc. */
    CHECK(QuorinWrapper_run() == 2, "run before create");
    CHECK(QuorinWrapper_get_detections_count() == 0, "count before create");
    QuorinWrapper_stop_write();

    char* version = NULL;
    QuorinWrapper_version(&version);
    CHECK(version != NULL && strcmp(version, "3.2.0") == 0, "version");
    /* The library allocated the string, so it goes back through the library's own call, not
       free(). */
    QuorinWrapper_free_string(version);

    /* The left person's face, turning to and fro over two seconds at 15 frames a second. */
    snprintf(cmd, sizeof cmd,
             "ffmpeg -nostdin -hide_banner -loglevel error -y -loop 1 -i '%s' -vf "
             "\"crop=142:180:80:20,scale=284:360,pad=%d:%d:178:60:color=0x5a5a5a,"
             "rotate='0.2*sin(2*PI*t/2)':fillcolor=0x5a5a5a,format=yuv420p\" -t 2 -r 15 -c:v mjpeg -q:v 3 '%s'",
             PHOTO, WIDTH, HEIGHT, video);
    /* The filter doubles the 142x180 crop to 284x360 and centres it: (640 - 284) / 2 = 178 and
       (480 - 360) / 2 = 60. It swings 0.2 radians, about 11 degrees, either way once in two
       seconds. The size is tested as well as ffmpeg's exit status. */
    if (system(cmd) != 0 || file_size(video) <= 0) {
        fprintf(stderr, "could not make the test video (ffmpeg, package libdlib19.1): %s\n", cmd);
        return 1;
    }

    CHECK(QuorinWrapper_create() != NULL, "create");
    /* Creating again must also succeed, and the single dealloc near the end has to undo both
       calls. */
    CHECK(QuorinWrapper_create() != NULL, "second create");
    QuorinWrapper_set_log_level(1);
    QuorinWrapper_set_neutral_data_directory(work);
    QuorinWrapper_set_min_process_time(0.0f);
    /* Matches the `-r 15` the clip was encoded with. */
    QuorinWrapper_set_video_fps(15.0f);
    QuorinWrapper_set_inference_increment_enabled(true);
    QuorinWrapper_set_predictions_postprocessing_enabled(true);
    QuorinWrapper_set_min_face_diagonal(40);
    QuorinWrapper_set_neutral_mood(0.0f, 0.0f);
    QuorinWrapper_set_look_ahead_angles(20.0f, 20.0f);
    QuorinWrapper_set_camera_transform(0, 0, 0, 0, 0, 0);
    /* This limit is what the loop's check of at most 2 faces relies on. */
    CHECK(QuorinWrapper_set_max_faces_to_track(2) == 0, "max faces");
    if (QuorinWrapper_init() != 0) {
        fprintf(stderr, "init failed\n");
        QuorinWrapper_dealloc();
        return 1;
    }

    QuorinWrapper_set_output_path(csv);
    QuorinWrapperCSVConfig columns;
    /* Clears every column first, so that only those named below are switched on. */
    memset(&columns, 0, sizeof columns);
    columns.frame_info = columns.face_id = columns.face_detection = columns.face_landmarks = true;
    columns.head_orientation = columns.action_units = columns.affect = columns.emotion_zone = true;
    /* Writing starts before the first frame, as the line count at the end expects a line for each
       frame. */
    CHECK(QuorinWrapper_start_write_with_config(&columns) == 0, "start writing");

    /* Raw bgr24 output has no headers or padding, so every FRAME_BYTES read from the pipe are
       exactly one frame. */
    snprintf(cmd, sizeof cmd,
             "ffmpeg -nostdin -hide_banner -loglevel error -i '%s' -f rawvideo -pix_fmt bgr24 -", video);
    FILE* pipe = popen(cmd, "r");
    if (pipe == NULL) {
        fprintf(stderr, "could not decode the test video\n");
        return 1;
    }
    uint8_t* frame = malloc(FRAME_BYTES);
    uint8_t* last = malloc(FRAME_BYTES);
    int frames = 0, with_face = 0, detections = 0, landmarks = 0;
    const uint16_t width = WIDTH, height = HEIGHT;
    /* Ends at the first short read, which is the end of the stream, or at once if either buffer
       could not be allocated. */
    while (frame && last && fread(frame, 1, FRAME_BYTES, pipe) == FRAME_BYTES) {
        /* Keeps the last whole frame for the overlay and texture steps, because the read that ends
           the loop may leave `frame` partly overwritten. */
        memcpy(last, frame, FRAME_BYTES);
        QuorinWrapper_set_image(&width, &height, frame, 1001, false);
        const int code = QuorinWrapper_run();
        CHECK(code == 0 || code == 3 || code == 4, "run answered %d on frame %d", code, frames);
        const int faces = QuorinWrapper_get_detections_count();
        CHECK(faces >= 0 && faces <= 2, "%d faces", faces);
        if (faces > 0) ++with_face;
        for (int f = 0; f < faces; ++f) read_face(f, &detections, &landmarks);
        float mood;
        QuorinWrapper_retrieve_mood(&mood);
        ++frames;
    }
    pclose(pipe);
    /* Two seconds at 15 frames a second give 30, so a decoder that stops early is noticed here;
       the next check then needs a face in at least 15 of them. */
    CHECK(frames == 30, "%d frames decoded", frames);
    CHECK(with_face >= frames / 2, "a face in %d of %d frames", with_face, frames);
    CHECK(detections > 0 && landmarks > 0, "detections %d, landmarks %d", detections, landmarks);

    /* Overlays into the program's own buffers. */
    uint8_t* drawn = malloc(FRAME_BYTES);
    memcpy(drawn, last, FRAME_BYTES);
    uint16_t ow = WIDTH, oh = HEIGHT;
    QuorinWrapper_overlay(&ow, &oh, &drawn, 1001, false, true);
    CHECK(ow == WIDTH && oh == HEIGHT, "in-place overlay changed the size");
    /* Whether anything is drawn depends on the overlay renderer in force; the size and the
     * buffers' ownership do not. */
    printf("in-place overlay %s\n", memcmp(drawn, last, FRAME_BYTES) != 0 ? "drew on the frame" : "drew nothing");

    /* `mine` remembers the program's buffer, because the next overlay call replaces the pointer in
       `canvas` with one to a library buffer. */
    uint8_t* mine = drawn;
    uint8_t* canvas = drawn;
    QuorinWrapper_set_overlay_canvas_size(320, 240);
    QuorinWrapper_overlay(&ow, &oh, &canvas, 1001, false, false);
    CHECK(canvas != NULL && canvas != mine, "the canvas overlay hands back a library buffer");
    CHECK(ow == 320 && oh == 240, "canvas size %ux%u", (unsigned)ow, (unsigned)oh);
    /* Each side frees its own memory: the library must refuse a pointer it did not hand out (1)
       and accept its own (0). The refused buffer is still the program's, hence the free() that
       follows. */
    CHECK(QuorinWrapper_free_buffer(mine) == 1, "the program's buffer is not the library's");
    CHECK(QuorinWrapper_free_buffer(canvas) == 0, "the library's buffer is released");
    free(mine);
    QuorinWrapper_set_overlay_canvas_size(0, 0);

    /* The texture layouts on the last frame, as RGBA and RGB. */
    uint8_t* rgba = malloc((size_t)WIDTH * HEIGHT * 4);
    /* Swaps blue and red and adds an opaque alpha: BGR 10, 20, 30 becomes RGBA 30, 20, 10, 255. */
    for (size_t i = 0; i < (size_t)WIDTH * HEIGHT; ++i) {
        rgba[i * 4 + 0] = last[i * 3 + 2];
        rgba[i * 4 + 1] = last[i * 3 + 1];
        rgba[i * 4 + 2] = last[i * 3 + 0];
        rgba[i * 4 + 3] = 255;
    }
    /* Each orientation goes through set, run and overlay in both layouts, reusing the same two
       buffers. No answers are checked; the calls only have to return. */
    for (int orientation = 1000; orientation <= 1003; ++orientation) {
        QuorinWrapper_set_image_unity_native(rgba, WIDTH, HEIGHT, false, orientation);
        QuorinWrapper_run();
        QuorinWrapper_overlay_unity_native(rgba, WIDTH, HEIGHT, false, orientation);
        QuorinWrapper_set_image_unity(last, WIDTH, HEIGHT, false, orientation);
        QuorinWrapper_run();
        QuorinWrapper_overlay_unity(last, WIDTH, HEIGHT, false, orientation);
    }
    void* texture = rgba;
    QuorinWrapper_set_image_unity_alternative(&texture, WIDTH, HEIGHT, true);
    QuorinWrapper_run();
    QuorinWrapper_overlay_unity_alternative(&texture, WIDTH, HEIGHT, true);
    /* The call receives the address of the pointer and could change it; `rgba` is still the
       program's to free. */
    CHECK(texture == rgba, "the texture pointer is left as it was");
    free(rgba);

    QuorinWrapper_stop_write();
    CHECK(file_size(csv) > 0, "no results file");
    FILE* results = fopen(csv, "r");
    int lines = 0;
    if (results) {
        /* An int, not a char, so that EOF stays distinct from every byte value. */
        int c;
        while ((c = fgetc(results)) != EOF)
            if (c == '\n') ++lines;
        fclose(results);
    }
    /* One line beyond the frames, so at least 31 for 30 frames. It is a minimum because the
       texture runs above also happen while writing is on. A file that cannot be opened leaves 0
       lines and fails. */
    CHECK(lines >= 1 + frames, "%d lines in the results file for %d frames", lines, frames);

    QuorinWrapper_dealloc();
    CHECK(QuorinWrapper_run() == 2, "run after dealloc");
    CHECK(QuorinWrapper_get_detections_count() == 0, "count after dealloc");
    /* A second dealloc, with nothing left to release, must return normally. */
    QuorinWrapper_dealloc();

    free(frame);
    free(last);
    printf("%d frames, a face in %d, %d valid boxes, %d valid landmark sets, %d failures\n", frames, with_face,
           detections, landmarks, failures);
    return failures == 0 ? 0 : 1;
}
