// The Python front end of the matching job (_tarnmatch, wrapped by the tarnmatch package): numpy
// arrays in, arrays and lists of matches out. Every computation is one RunNgcJob (or the job's
// own steps: PrepareNgcPatternSet, RankRegions, ReadGraphicGray), run with the GIL released, so
// that Python threads match in parallel. Arguments are checked and converted before the GIL is
// given up; the tool's errors come back as Python exceptions, never as a crash.

#include "Errors.h"
#include "Graphics.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"
#include "ngcJob.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The Python class of image files that cannot be read (an OSError), handed in at import; held
// for the interpreter's life (a static py::object would be released after the interpreter).
PyObject* ImageLoadErrorType = nullptr;

std::string Utf8(const QString& Text) {
  return Text.toStdString();
}

// An image argument for the duration of a call: the caller's array of gray levels read in place
// (or a contiguous copy of a strided one), or a colour array made gray as the loader makes a
// colour file gray, which keeps the ramp palette the loader gives it (the map's bytes follow).
struct TImageArg {
  py::object Keep;
  std::shared_ptr<TBitmap> Own;
  TNgcImage View;

  int Width() const { return View.Width; }
  int Height() const { return View.Height; }
  RNgcImageSource Source() const {
    return Own ? RNgcImageSource::Gray(Own) : RNgcImageSource::GrayView(View);
  }
};

std::string ShapeText(const py::array& A) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < A.ndim(); ++i)
    text += (i ? ", " : "") + std::to_string(A.shape(i));
  return text + (A.ndim() == 1 ? ",)" : ")");
}

// Colour pixels (RGB, or RGBA whose alpha is not looked at) turned gray as the loader turns a
// colour file gray: through a 24-bit bitmap and ConvertToGray8.
std::shared_ptr<TBitmap> GrayOfColour(const py::array& A) {
  const auto px = A.unchecked<std::uint8_t, 3>();
  const int h = static_cast<int>(A.shape(0)), w = static_cast<int>(A.shape(1));
  auto bitmap = std::make_shared<TBitmap>(w, h, pf24bit);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = bitmap->ScanLine(y);
    for (int x = 0; x < w; ++x, row += 3) {
      row[0] = px(y, x, 2);
      row[1] = px(y, x, 1);
      row[2] = px(y, x, 0);
    }
  }
  ConvertToGray8(*bitmap);
  return bitmap;
}

// Checks and wraps an image argument. Colour: H x W x 3 or 4 arrays are accepted (made gray);
// Mask: boolean arrays are accepted (made 0/1).
TImageArg ImageArg(py::handle Object, const std::string& Name, bool Colour, bool Mask = false) {
  if (!py::isinstance<py::array>(Object))
    throw py::type_error(Name + " must be a numpy array of dtype uint8, not " +
                         std::string(py::str(py::type::handle_of(Object).attr("__name__"))));
  auto array = py::reinterpret_borrow<py::array>(Object);
  const char kind = array.dtype().kind();
  if (Mask && kind == 'b')
    array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
  else if (kind != 'u' || array.itemsize() != 1)
    throw py::type_error(Name + " must have dtype uint8, not " +
                         std::string(py::str(array.dtype())));
  const bool colour = Colour && array.ndim() == 3 && (array.shape(2) == 3 || array.shape(2) == 4);
  if (array.ndim() != 2 && !colour)
    throw py::value_error(Name + " must be a 2-D array of gray levels" +
                          (Colour ? std::string(" or an H x W x 3 array of RGB pixels") : "") +
                          ", not of shape " + ShapeText(array));
  if (array.shape(0) == 0 || array.shape(1) == 0)
    throw py::value_error(Name + " is empty (shape " + ShapeText(array) + ")");
  constexpr py::ssize_t maxSide = std::numeric_limits<int>::max() / 4;
  if (array.shape(0) > maxSide || array.shape(1) > maxSide)
    throw py::value_error(Name + " is too large (shape " + ShapeText(array) + ")");

  TImageArg arg;
  if (colour) {
    arg.Own = GrayOfColour(array);
    arg.View = NgcView(*arg.Own);
    return arg;
  }
  // Rows of contiguous pixels, top to bottom, are read where they lie (a C-contiguous array, or
  // a window cut from one); anything else is copied once.
  if (array.strides(1) != 1 || array.strides(0) < array.shape(1))
    array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
  arg.Keep = array;
  arg.View =
      TNgcImage{static_cast<const std::uint8_t*>(array.data()), static_cast<int>(array.shape(1)),
                static_cast<int>(array.shape(0)), static_cast<ptrdiff_t>(array.strides(0))};
  return arg;
}

double FiniteIn(double Value, double Low, double High, const char* Name) {
  if (!std::isfinite(Value))
    throw py::value_error(std::string(Name) + " must be a finite number, not " +
                          std::to_string(Value));
  if (Value < Low || Value > High)
    throw py::value_error(std::string(Name) + " must lie in " +
                          py::str(py::float_(Low)).cast<std::string>() + ".." +
                          py::str(py::float_(High)).cast<std::string>() + ", not " +
                          py::str(py::float_(Value)).cast<std::string>());
  return Value;
}

int IntIn(long long Value, long long Low, long long High, const char* Name) {
  if (Value < Low || Value > High)
    throw py::value_error(std::string(Name) + " must lie in " + std::to_string(Low) + ".." +
                          std::to_string(High) + ", not " + std::to_string(Value));
  return static_cast<int>(Value);
}

// Runs Work with the GIL released and turns the tool's errors into Python ones.
template <class TWork> auto Released(TWork&& Work) -> decltype(Work()) {
  try {
    py::gil_scoped_release unlocked;
    return Work();
  } catch (const EImageLoadError& e) {
    const auto type =
        py::reinterpret_borrow<py::object>(ImageLoadErrorType ? ImageLoadErrorType : PyExc_OSError);
    const py::object error = type(Utf8(e.Message()), Utf8(e.FileName()),
                                  Utf8(e.Detail().isEmpty() ? e.Reason() : e.Detail()));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
  } catch (const ENgcMaskError& e) {
    throw py::value_error(Utf8(e.Message()));
  } catch (const EOutOfMemory&) {
    throw std::bad_alloc();
  } catch (const Exception& e) {
    throw std::runtime_error(Utf8(e.Describe()));
  }
}

// The positions of a pattern: it must fit into the image.
void CheckFits(const TImageArg& Image, int W, int H, const std::string& Pattern) {
  if (W > Image.Width() || H > Image.Height())
    throw py::value_error(Pattern + " of shape (" + std::to_string(H) + ", " + std::to_string(W) +
                          ") is larger than the image of shape (" + std::to_string(Image.Height()) +
                          ", " + std::to_string(Image.Width()) + ")");
}

// A float32 array that owns the score map (no copy).
py::array_t<float> ScoresArray(TNgcScoreMap&& Scores) {
  auto* owned = new TNgcScoreMap(std::move(Scores));
  py::capsule free(owned, [](void* P) { delete static_cast<TNgcScoreMap*>(P); });
  return py::array_t<float>({owned->Height(), owned->Width()},
                            {static_cast<py::ssize_t>(owned->Width() * sizeof(float)),
                             static_cast<py::ssize_t>(sizeof(float))},
                            owned->Data(), free);
}

py::array_t<std::uint8_t> BytesArray(const TBitmap& Bitmap) {
  py::array_t<std::uint8_t> out({Bitmap.Height(), Bitmap.Width()});
  auto* d = out.mutable_data();
  for (int y = 0; y < Bitmap.Height(); ++y)
    std::memcpy(d + static_cast<size_t>(y) * Bitmap.Width(), Bitmap.ScanLine(y),
                static_cast<size_t>(Bitmap.Width()));
  return out;
}

std::vector<double> Angles(const py::object& Rotations) {
  std::vector<double> angles;
  if (Rotations.is_none())
    return angles;
  for (py::handle a : Rotations) {
    const double v = py::cast<double>(a);
    if (!std::isfinite(v))
      throw py::value_error("rotations must be finite numbers of degrees");
    angles.push_back(v);
  }
  if (Rotations && angles.empty())
    throw py::value_error("rotations must list at least one angle (0 for the pattern as it is)");
  return angles;
}

std::vector<TNgcFlip> Flips(const py::object& Flips) {
  std::vector<TNgcFlip> flips;
  if (Flips.is_none())
    return flips;
  if (py::isinstance<py::str>(Flips))
    throw py::type_error("flips must be a list such as ['h'] or ['h', 'v'], not a string");
  for (py::handle f : Flips) {
    const std::string name = py::cast<std::string>(f);
    if (name == "h" || name == "horizontal")
      flips.push_back(TNgcFlip::Horizontal);
    else if (name == "v" || name == "vertical")
      flips.push_back(TNgcFlip::Vertical);
    else
      throw py::value_error("a flip is 'h' or 'v', not '" + name + "'");
  }
  return flips;
}

// The patterns of a call as the request takes them, their names, and the arrays held meanwhile.
struct TPatternArgs {
  std::vector<TImageArg> Images, Masks; // a mask with no view: none
  py::list Names;                       // index or key of each pattern
  std::vector<double> Angles;
  std::vector<TNgcFlip> Flips;

  void Fill(RNgcRequest& Request) const {
    Request.Patterns.clear();
    for (size_t i = 0; i < Images.size(); ++i) {
      RNgcPatternSource source{Images[i].Source(), {}, false};
      if (Masks[i].Keep || Masks[i].Own)
        source.Mask = Masks[i].Source();
      if (i == 0) {
        Request.Pattern = source.Image;
        Request.PatternMask = source.Mask;
      } else {
        Request.Patterns.push_back(source);
      }
    }
    Request.Angles = Angles;
    Request.Flips = Flips;
  }
};

TPatternArgs PatternArgs(const py::object& Patterns, const py::object& Mask,
                         const py::object& Rotations, const py::object& FlipList) {
  TPatternArgs args;
  std::vector<std::pair<py::object, py::object>> items; // name, array
  if (py::isinstance<py::dict>(Patterns)) {
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(Patterns))
      items.emplace_back(py::reinterpret_borrow<py::object>(key),
                         py::reinterpret_borrow<py::object>(value));
  } else if (py::isinstance<py::list>(Patterns) || py::isinstance<py::tuple>(Patterns)) {
    int i = 0;
    for (py::handle value : Patterns)
      items.emplace_back(py::int_(i++), py::reinterpret_borrow<py::object>(value));
  } else {
    items.emplace_back(py::int_(0), Patterns);
  }
  if (items.empty())
    throw py::value_error("patterns is empty: give one pattern array, a list or a dict of them");
  const bool maskEach = py::isinstance<py::dict>(Mask) || py::isinstance<py::list>(Mask) ||
                        py::isinstance<py::tuple>(Mask);
  if (maskEach && py::len(Mask) != items.size())
    throw py::value_error("mask lists " + std::to_string(py::len(Mask)) + " masks for " +
                          std::to_string(items.size()) + " patterns");
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name = items.size() == 1 && !py::isinstance<py::dict>(Patterns)
                                 ? std::string("pattern")
                                 : "pattern " + std::string(py::repr(items[i].first));
    args.Images.push_back(ImageArg(items[i].second, name, true));
    args.Names.append(items[i].first);
    py::object mask = Mask;
    if (py::isinstance<py::dict>(Mask))
      mask = Mask[items[i].first];
    else if (maskEach)
      mask = Mask[py::int_(i)];
    if (mask.is_none()) {
      args.Masks.emplace_back();
      continue;
    }
    args.Masks.push_back(ImageArg(mask, "the mask of " + name, false, true));
    const TImageArg& m = args.Masks.back();
    if (m.Width() != args.Images.back().Width() || m.Height() != args.Images.back().Height())
      throw py::value_error("the mask of " + name + " is " + std::to_string(m.Height()) + " x " +
                            std::to_string(m.Width()) + ", the pattern " +
                            std::to_string(args.Images.back().Height()) + " x " +
                            std::to_string(args.Images.back().Width()));
  }
  args.Angles = Angles(Rotations);
  args.Flips = Flips(FlipList);
  return args;
}

// Patterns prepared once (turned, flipped, masked) for any number of calls of find.
class TPreparedPatterns {
public:
  TPreparedPatterns(const py::object& Patterns, const py::object& Mask, const py::object& Rotations,
                    const py::object& FlipList) {
    TPatternArgs args = PatternArgs(Patterns, Mask, Rotations, FlipList);
    RNgcRequest request;
    args.Fill(request);
    FSet = Released([&] {
      QStringList notes;
      return PrepareNgcPatternSet(request, notes);
    });
    FNames = args.Names;
    for (const TImageArg& image : args.Images)
      FSizes.emplace_back(image.Width(), image.Height());
  }

  const std::shared_ptr<const TNgcPatternSet>& Set() const { return FSet; }
  const py::list& Names() const { return FNames; }
  const std::vector<std::pair<int, int>>& Sizes() const { return FSizes; }

private:
  std::shared_ptr<const TNgcPatternSet> FSet;
  py::list FNames;
  std::vector<std::pair<int, int>> FSizes;
};

py::array_t<float> ScoreMap(const py::object& Image, const py::object& Pattern,
                            const py::object& Mask, long long Threads) {
  const TImageArg image = ImageArg(Image, "image", true);
  const TImageArg pattern = ImageArg(Pattern, "pattern", true);
  CheckFits(image, pattern.Width(), pattern.Height(), "pattern");
  TImageArg mask;
  if (!Mask.is_none()) {
    mask = ImageArg(Mask, "mask", false, true);
    if (mask.Width() != pattern.Width() || mask.Height() != pattern.Height())
      throw py::value_error("mask is " + std::to_string(mask.Height()) + " x " +
                            std::to_string(mask.Width()) + ", the pattern " +
                            std::to_string(pattern.Height()) + " x " +
                            std::to_string(pattern.Width()));
  }
  RNgcRequest request;
  request.Main = image.Source();
  request.Pattern = pattern.Source();
  if (mask.Keep)
    request.PatternMask = mask.Source();
  // Peaks mode keeps every score; no peak is wanted.
  request.Mode = TNgcResultMode::Peaks;
  request.KeepScores = true;
  request.Results = 0;
  request.MinScore = 1.0;
  request.Threads = IntIn(Threads, 0, NgcMaxThreads, "threads");
  TNgcScoreMap scores = Released([&] {
    RNgcResult result = RunNgcJob(request);
    return std::move(result.Patterns.empty() ? result.Scores : result.Patterns.front().Scores);
  });
  return ScoresArray(std::move(scores));
}

py::array_t<std::uint8_t> ByteMap(const py::object& Image, const py::object& Pattern,
                                  long long Threads) {
  const TImageArg image = ImageArg(Image, "image", true);
  const TImageArg pattern = ImageArg(Pattern, "pattern", true);
  CheckFits(image, pattern.Width(), pattern.Height(), "pattern");
  RNgcRequest request;
  request.Main = image.Source();
  request.Pattern = pattern.Source();
  // The regions are not wanted: the fewest the ranking can be left with.
  request.Brightness = 255;
  request.Results = 0;
  request.Threads = IntIn(Threads, 0, NgcMaxThreads, "threads");
  RNgcResult result = Released([&] { return RunNgcJob(request); });
  return BytesArray(result.Map());
}

// The request of find, and the names of its patterns; Image's pixels (and the patterns', unless
// prepared) are read in place, so they must outlive the request.
struct TFindRequest {
  TImageArg Image;
  TPatternArgs Args;
  RNgcRequest Request;
  py::list Names;
};

void FillFindRequest(TFindRequest& Find, const py::object& Image, const py::object& Patterns,
                     const py::object& Mask, double MinScore, double MaxOverlap,
                     long long MaxResults, const py::object& Rotations, const py::object& FlipList,
                     long long Threads) {
  Find.Image = ImageArg(Image, "image", true);
  const TImageArg& image = Find.Image;
  RNgcRequest& request = Find.Request;
  request.Main = image.Source();
  request.Mode = TNgcResultMode::Peaks;
  request.MinScore = FiniteIn(MinScore, -1.0, 1.0, "min_score");
  request.MaxOverlap = FiniteIn(MaxOverlap, 0.0, 1.0, "max_overlap");
  request.Results = IntIn(MaxResults, 0, std::numeric_limits<int>::max(), "max_results");
  request.Threads = IntIn(Threads, 0, NgcMaxThreads, "threads");
  py::list& names = Find.Names;
  TPatternArgs& args = Find.Args;
  if (py::isinstance<TPreparedPatterns>(Patterns)) {
    if (!Mask.is_none() || !Rotations.is_none() || !FlipList.is_none())
      throw py::value_error("mask, rotations and flips belong to the PreparedPatterns, not to "
                            "the call that is given them");
    const auto& prepared = Patterns.cast<const TPreparedPatterns&>();
    for (size_t i = 0; i < prepared.Sizes().size(); ++i)
      CheckFits(image, prepared.Sizes()[i].first, prepared.Sizes()[i].second,
                "pattern " + std::string(py::repr(prepared.Names()[i])));
    request.PatternSet = prepared.Set();
    names = prepared.Names();
  } else {
    args = PatternArgs(Patterns, Mask, Rotations, FlipList);
    for (size_t i = 0; i < args.Images.size(); ++i)
      CheckFits(image, args.Images[i].Width(), args.Images[i].Height(),
                args.Images.size() == 1 ? std::string("pattern")
                                        : "pattern " + std::string(py::repr(args.Names[i])));
    args.Fill(request);
    names = args.Names;
  }
}

py::list Find(const py::object& Image, const py::object& Patterns, const py::object& Mask,
              double MinScore, double MaxOverlap, long long MaxResults, const py::object& Rotations,
              const py::object& FlipList, long long Threads) {
  TFindRequest find;
  FillFindRequest(find, Image, Patterns, Mask, MinScore, MaxOverlap, MaxResults, Rotations,
                  FlipList, Threads);
  RNgcResult result = Released([&] { return RunNgcJob(find.Request); });
  py::list matches;
  for (const RNgcMatch& m : result.Matches) {
    py::dict d;
    d["pattern"] = find.Names[static_cast<size_t>(m.Pattern)];
    d["score"] = m.Score;
    d["x"] = m.X;
    d["y"] = m.Y;
    d["sub_x"] = m.SubX;
    d["sub_y"] = m.SubY;
    d["angle"] = m.Angle;
    d["flip"] = NgcFlipName(m.Flip).toStdString();
    d["edge"] = m.Edge;
    matches.append(d);
  }
  return matches;
}

// find's FFT plans measured and kept (as tarn-match --plan keeps them): true when measured plans
// are at hand, false when these sizes take no FFT.
bool Plan(const py::object& Image, const py::object& Patterns, const py::object& Mask,
          const py::object& Rotations, const py::object& FlipList, long long Threads) {
  TFindRequest find;
  FillFindRequest(find, Image, Patterns, Mask, 0.5, 0.25, 0, Rotations, FlipList, Threads);
  find.Request.MeasurePlans = true;
  return Released([&] { return RunNgcJob(find.Request).PlansMeasured.value_or(false); });
}

py::list Regions(const py::object& Map, long long Brightness, long long MaxResults,
                 const py::object& PatternShape) {
  const TImageArg map = ImageArg(Map, "byte_map", false);
  const int brightness = IntIn(Brightness, 0, 255, "brightness");
  const int results = IntIn(MaxResults, 0, std::numeric_limits<int>::max(), "max_results");
  const auto shape = py::cast<std::pair<long long, long long>>(PatternShape);
  const int ph = IntIn(shape.first, 1, map.Height(), "pattern_shape[0]");
  const int pw = IntIn(shape.second, 1, map.Width(), "pattern_shape[1]");
  std::vector<RBrightPoint> regions = Released([&] {
    TCorrel2 engine;
    AssignNgcView(*engine.OutputBMP, map.View);
    const std::vector<std::uint8_t> blank(static_cast<size_t>(pw) * ph);
    AssignNgcView(*engine.PatternBMP, TNgcImage{blank.data(), pw, ph, pw});
    RankRegions(engine, brightness, false);
    std::vector<RBrightPoint> listed;
    for (int i = 0; i < results && i < engine.Regions->Count(); ++i)
      listed.push_back(*engine.Regions->Items(i));
    return listed;
  });
  py::list out;
  for (const RBrightPoint& r : regions) {
    py::dict d;
    d["brightness"] = int(r.Brightness);
    d["x"] = r.X;
    d["y"] = r.Y;
    out.append(d);
  }
  return out;
}

py::array_t<std::uint8_t> LoadGray(const py::object& Path) {
  const std::string path = py::str(py::module_::import("os").attr("fsdecode")(Path));
  const QString name = QString::fromStdString(path);
  std::unique_ptr<TBitmap> bitmap = Released([&] { return ReadGraphicGray(name); });
  // The decoded rows themselves when they lie without gaps, owned by the array: a second buffer
  // of the image's size would be one more set of fresh pages per file (the allocator hands such
  // sizes back to the system when they are freed).
  if (bitmap->PixelFormat() != pf8bit || bitmap->Empty() || bitmap->Stride() != bitmap->Width())
    return BytesArray(*bitmap);
  const py::capsule owner(bitmap.get(), [](void* Bitmap) { delete static_cast<TBitmap*>(Bitmap); });
  TBitmap* owned = bitmap.release();
  return py::array_t<std::uint8_t>({owned->Height(), owned->Width()}, owned->Bits(), owner);
}

} // namespace

PYBIND11_MODULE(_tarnmatch, m) {
  m.doc() = "Normalized grayscale correlation of patterns over images (see the tarnmatch package).";
  // Formats other than BMP, PNG and JPEG go to Qt's readers in this process: the module has Qt's
  // GUI library loaded anyway, and no separate program folder to find a reader module in.
  UseImagePluginsInProcess();

  // The package hands in its class of unreadable files (an OSError) when it imports this.
  m.def("_set_image_load_error",
        [](const py::object& Type) { ImageLoadErrorType = Type.inc_ref().ptr(); });
  m.attr("__version__") = TARN_VERSION;
  m.attr("MAX_THREADS") = NgcMaxThreads;

  py::class_<TPreparedPatterns>(m, "PreparedPatterns",
                                R"(Patterns prepared once for many calls of find.

PreparedPatterns(patterns, mask=None, rotations=None, flips=None) takes what find takes and
prepares the patterns, their masks and their turned and flipped variants; find(image, prepared,
...) then starts at once. One object may be used by several threads at the same time.)")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&>(),
           py::arg("patterns"), py::arg("mask") = py::none(), py::arg("rotations") = py::none(),
           py::arg("flips") = py::none())
      .def_property_readonly(
          "names", [](const TPreparedPatterns& P) { return P.Names(); },
          "The name of each pattern: its index, or its key in a dict.")
      .def("__len__", [](const TPreparedPatterns& P) { return P.Sizes().size(); });

  m.def("score_map", &ScoreMap, py::arg("image"), py::arg("pattern"), py::arg("mask") = py::none(),
        py::arg("threads") = 0);
  m.def("byte_map", &ByteMap, py::arg("image"), py::arg("pattern"), py::arg("threads") = 0);
  m.def("find", &Find, py::arg("image"), py::arg("patterns"), py::arg("mask") = py::none(),
        py::arg("min_score") = 0.5, py::arg("max_overlap") = 0.25, py::arg("max_results") = 10,
        py::arg("rotations") = py::none(), py::arg("flips") = py::none(), py::arg("threads") = 0);
  m.def("plan", &Plan, py::arg("image"), py::arg("patterns"), py::arg("mask") = py::none(),
        py::arg("rotations") = py::none(), py::arg("flips") = py::none(), py::arg("threads") = 0);
  m.def("regions", &Regions, py::arg("byte_map"), py::arg("brightness") = 213,
        py::arg("max_results") = 10, py::arg("pattern_shape") = py::make_tuple(1, 1));
  m.def("load_gray", &LoadGray, py::arg("path"));
}
