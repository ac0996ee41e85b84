#include "shell/passwords.h"

#include <cstring>

#include "shell/utf8.h"
#include "shell/util.h"

namespace qel {

const std::array<const char*, 268> kPasswordWords = {
    "limon",    "elma",     "armut",   "kiraz",    "erik",     "muz",     "kivi",     "karpuz",
    "kavun",    "nar",      "incir",   "zeytin",   "ceviz",    "badem",   "ayva",     "biber",
    "marul",    "nane",     "kekik",   "kestane",  "mantar",   "kabak",   "patates",  "domates",
    "turp",     "fasulye",  "nohut",   "mercimek", "bezelye",  "enginar", "pancar",   "portakal",
    "greyfurt", "ananas",   "mango",   "hurma",    "lahana",   "brokoli", "bulgur",   "makarna",
    "pilav",    "kek",      "pasta",   "simit",    "lokum",    "helva",   "bal",      "peynir",
    "ekmek",    "kahve",    "salata",  "kurabiye", "kebap",    "ayran",   "limonata", "tarhana",
    "bulut",    "deniz",    "dere",    "nehir",    "tepe",     "vadi",    "ada",      "kumsal",
    "dalga",    "orman",    "yaprak",  "yonca",    "papatya",  "lale",    "zambak",   "nergis",
    "toprak",   "kaya",     "kanyon",  "okyanus",  "volkan",   "mercan",  "inci",     "elmas",
    "yakut",    "safir",    "kristal", "kum",      "meltem",   "bahar",   "gece",     "sabah",
    "gezegen",  "uzay",     "galaksi", "roket",    "balon",    "kutup",   "vaha",     "sahra",
    "ova",      "kartal",   "penguen", "kaplan",   "aslan",    "panda",   "zebra",    "ceylan",
    "tilki",    "kedi",     "kuzu",    "balina",   "yunus",    "ahtapot", "kanarya",  "karga",
    "leylek",   "sincap",   "kirpi",   "kunduz",   "geyik",    "deve",    "inek",     "horoz",
    "tavuk",    "hamsi",    "levrek",  "palamut",  "istavrit", "midye",   "timsah",   "gergedan",
    "maymun",   "koala",    "kanguru", "flamingo", "pelikan",  "kelebek", "alpaka",   "kalem",
    "kitap",    "defter",   "lamba",   "saat",     "bardak",   "fincan",  "sepet",    "kutu",
    "anahtar",  "pusula",   "harita",  "gemi",     "vapur",    "tren",    "kamyon",   "araba",
    "bisiklet", "motor",    "tekne",   "yelken",   "kano",     "sandal",  "balkon",   "pencere",
    "masa",     "sandalye", "koltuk",  "perde",    "vazo",     "ayna",    "tarak",    "makas",
    "cetvel",   "silgi",    "davul",   "gitar",    "keman",    "piyano",  "zurna",    "kaval",
    "radyo",    "kamera",   "telefon", "ekran",    "klavye",   "robot",   "kablo",    "anten",
    "uydu",     "bayrak",   "madalya", "kupa",     "raket",    "kask",    "eldiven",  "ceket",
    "kazak",    "kolye",    "terlik",  "kemer",    "liman",    "kule",    "saray",    "park",
    "pazar",    "market",   "sinema",  "tiyatro",  "okul",     "sahil",   "kamp",     "piknik",
    "kervan",   "fener",    "melodi",  "nota",     "ritim",    "renk",    "resim",    "heykel",
    "masal",    "oyun",     "bilmece", "yapboz",   "hediye",   "konfeti", "sihir",    "mavi",
    "turuncu",  "lacivert", "beyaz",   "siyah",    "gri",      "bordo",   "krem",     "lila",
    "haki",     "mektup",   "zarf",    "posta",    "paket",    "kargo",   "bilet",    "atlas",
    "tablet",   "tablo",    "poster",  "takvim",   "ajanda",   "dosya",   "pervane",  "lokanta",
    "pastane",  "sabun",    "havlu",   "kova",     "mum",      "kefir",   "pamuk",    "ipek",
    "kadife",   "saten",    "keten",   "kayak",    "paten",    "kamelya", "manolya",  "orkide",
    "sardunya", "kaktus",   "begonya", "kaju"};

Result<uint32_t> rndInt(uint32_t n) {
  if (n == 0) return 0u;
  // Rejection sampling: draws at or above the largest multiple of n are
  // thrown away, so every residue is equally likely.
  const uint64_t range = uint64_t{1} << 32;
  const uint64_t limit = range - range % n;
  // Each draw is refused with a chance below one half: 64 refusals in a
  // row mean the source is not random.
  for (int tries = 0; tries < 64; ++tries) {
    auto b = randomBytes(4);
    if (!b) return std::unexpected(b.error());
    uint32_t v;
    std::memcpy(&v, b->data(), 4);
    if (v < limit) return v % n;
  }
  return fail("rastgele sayı kaynağı bozuk");
}

Result<std::string> randomPassword() {
  auto index = rndInt(kPasswordWords.size());
  if (!index) return std::unexpected(index.error());
  auto number = rndInt(90);
  if (!number) return std::unexpected(number.error());
  return std::string(kPasswordWords[*index]) + std::to_string(*number + 10);
}

namespace {

// The Turkish letters folded straight to ASCII, capitals included; the plain
// ASCII capital I folds to i like the rest.
struct Fold {
  const char* from;
  char to;
};
constexpr Fold kFolds[] = {
    {"ç", 'c'}, {"Ç", 'c'}, {"ğ", 'g'}, {"Ğ", 'g'}, {"ı", 'i'}, {"İ", 'i'}, {"ö", 'o'},
    {"I", 'i'}, {"ş", 's'}, {"Ö", 'o'}, {"ü", 'u'}, {"Ş", 's'}, {"Ü", 'u'},
};

}  // namespace

std::string normPass(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool folded = false;
    for (const Fold& f : kFolds) {
      size_t n = std::strlen(f.from);
      if (s.compare(i, n, f.from) == 0) {
        out.push_back(f.to);
        i += n;
        folded = true;
        break;
      }
    }
    if (folded) continue;
    // A broken sequence reads as U+FFFD, which the filter drops.
    auto [cp, len] = utf8::Decode(s, i);
    i += len;
    // Lower-casing only matters for what the filter keeps: ASCII capitals,
    // and the two code points whose lower case is ASCII in Unicode (the
    // Kelvin sign, and the dotted capital I, which lowers to i + a mark).
    if (cp >= 'A' && cp <= 'Z')
      cp = cp - 'A' + 'a';
    else if (cp == 0x212A)
      cp = 'k';
    else if (cp == 0x0130)
      cp = 'i';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) out.push_back(static_cast<char>(cp));
  }
  return out;
}

}  // namespace qel
