// The media commands: the router's side of the media tools (FFmpeg). Inputs
// pass the path policy before anything looks at them; the files the tools
// write are granted to the front-end (it plays and deletes them later).
#include "MediaTools.h"
#include "commands/Commands.h"

namespace kvdesk {

namespace {

namespace media = desktop::media;

media::MediaTools tools_for(Context& ctx) {
  media::MediaSettings settings;
  settings.ffmpeg = media::configuredFfmpegPath(media::currentProgramDir());
  settings.localDataDir = ctx.paths.local_data_dir();
  settings.mayRead = [&ctx](const fs::path& p) -> std::optional<std::string> {
    if (ctx.policy.permitted(p.string())) return std::nullopt;
    return std::string(PathPolicy::kNotPermitted);
  };
  // Outputs are named by the tools from the input's stem only, inside the
  // local data folder or beside a permitted input.
  return media::MediaTools(std::move(settings));
}

nlohmann::json created(Context& ctx, const std::string& path) {
  ctx.policy.grant_file(path);
  return path;
}

}  // namespace

void install_media_commands(CommandRouter& router) {
  router.handle("extract_frame_timestamps", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string video = args.string("videoPath");
    return tools_for(ctx).extractFrameTimestamps(video);
  });

  router.handle("extract_face_thumbnail", [](const Args& args, Context& ctx) -> nlohmann::json {
    media::ThumbnailRequest r;
    r.videoPath = args.string("videoPath");
    r.sessionPath = args.string("sessionPath");
    r.faceId = args.i64("faceId");
    r.targetTimeSeconds = args.number("targetTimeSeconds");
    r.face.x = args.number("faceX");
    r.face.y = args.number("faceY");
    r.face.width = args.number("faceW");
    r.face.height = args.number("faceH");
    r.assumedNativeWidth = args.number("assumedNativeWidth");
    return created(ctx, tools_for(ctx).extractFaceThumbnail(r));
  });

  router.handle("reencode_video_fps", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string input = args.string("inputPath");
    const std::int64_t fps = args.i64("targetFps");
    return created(ctx, tools_for(ctx).reencodeVideoFps(input, fps));
  });

  router.handle("splice_video", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string input = args.string("inputPath");
    const double start = args.number("startTime");
    const double duration = args.number("duration");
    return created(ctx, tools_for(ctx).spliceVideo(input, start, duration));
  });
}

}  // namespace kvdesk
