// Derives the S-box gate circuits of des_sbox_gates.h from the S-box tables and prints
// that header. Not part of the library; to regenerate (a few minutes):
//   cmake --build build --target zunq_sbox_search
//   build/cipher/zunq_sbox_search > cipher/des_sbox_gates.h
//
// Each output bit of an S-box is a Boolean function of its six input bits, held as a
// 64-bit truth table: bit i is the output for input i, whose bit 0x20 is input bit 1.
// A circuit is a list of gates AND, OR, XOR, AND-NOT (~a & b, one instruction in SSE2
// and AVX2) and NOT over the inputs and earlier gates. A wanted function comes with a
// care mask, the inputs where it must be right, and is realised by the first of:
//   1. an existing gate that agrees with it wherever it matters;
//   2. one new gate over two existing ones that does;
//   3. a split on an input x: a part f0 right where x is 0 (or 1), then the other half
//      added in one of the forms f0 ^ (x & g), f0 | (x & g), f0 & ~(x & g) or the plain
//      multiplexer. g has to be right on that half only, and in the OR and AND-NOT forms
//      only where f0 does not already give the result, so it is often an existing gate.
// Every input and form is tried at the first levels of splitting and a random one
// below; the four outputs are built in a random order, sharing gates. Many such runs
// with a fixed seed, and the smallest circuit is printed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cipher/des_tables.h"

namespace {

using Truth = std::uint64_t;
constexpr int kInputs = 6;
constexpr int kOutputs = 4;
constexpr int kRuns = 150;      // searches per S-box
constexpr int kFullLevels = 3;  // levels of splitting at which every choice is tried

enum class Op { And, Or, Xor, AndNot, Not };

struct Gate {
  Op op;
  int a, b;  // node numbers; b unused for Not
};

// Nodes 0..5 are the inputs x1..x6, node 6 + i is gate i.
struct Circuit {
  std::vector<Truth> truth;
  std::vector<Gate> gates;
  int Size() const { return static_cast<int>(gates.size()); }
};

using Outputs = std::array<int, kOutputs>;  // node of y1..y4

Truth Apply(Op op, Truth a, Truth b) {
  switch (op) {
    case Op::And: return a & b;
    case Op::Or: return a | b;
    case Op::Xor: return a ^ b;
    case Op::AndNot: return ~a & b;
    case Op::Not: return ~a;
  }
  return 0;
}

bool Agrees(Truth have, Truth want, Truth care) { return ((have ^ want) & care) == 0; }

// The node computing op(a, b), added unless an equal node exists.
int Add(Circuit& c, Op op, int a, int b = -1) {
  const Truth value = Apply(op, c.truth[a], b >= 0 ? c.truth[b] : 0);
  const auto same = std::find(c.truth.begin(), c.truth.end(), value);
  if (same != c.truth.end()) return static_cast<int>(same - c.truth.begin());
  c.truth.push_back(value);
  c.gates.push_back({op, a, b});
  return static_cast<int>(c.truth.size()) - 1;
}

Circuit InputsOnly() {
  Circuit c;
  for (int k = 0; k < kInputs; ++k) {
    Truth t = 0;
    for (int i = 0; i < 64; ++i)
      if (i >> (kInputs - 1 - k) & 1) t |= Truth{1} << i;
    c.truth.push_back(t);
  }
  return c;
}

int FindExisting(const Circuit& c, Truth want, Truth care) {
  for (std::size_t n = 0; n < c.truth.size(); ++n)
    if (Agrees(c.truth[n], want, care)) return static_cast<int>(n);
  return -1;
}

int FindOneGate(Circuit& c, Truth want, Truth care) {
  const int count = static_cast<int>(c.truth.size());
  for (int a = 0; a < count; ++a) {
    const Truth ta = c.truth[a];
    if (Agrees(~ta, want, care)) return Add(c, Op::Not, a);
    for (int b = a + 1; b < count; ++b) {
      const Truth tb = c.truth[b];
      if (Agrees(ta & tb, want, care)) return Add(c, Op::And, a, b);
      if (Agrees(ta | tb, want, care)) return Add(c, Op::Or, a, b);
      if (Agrees(ta ^ tb, want, care)) return Add(c, Op::Xor, a, b);
      if (Agrees(~ta & tb, want, care)) return Add(c, Op::AndNot, a, b);
      if (Agrees(ta & ~tb, want, care)) return Add(c, Op::AndNot, b, a);
    }
  }
  return -1;
}

// How the half where the selector is 1 joins the part f0 that is right elsewhere.
enum class Form { Xor, Or, AndNot, Mux };
constexpr std::array<Form, 4> kForms = {Form::Xor, Form::Or, Form::AndNot, Form::Mux};

// A split: input node x, used as x (inverted false) or ~x; "the half" is where it is 1.
struct Split {
  int input;
  bool inverted;
  Truth Selector(const Circuit& c) const { return inverted ? ~c.truth[input] : c.truth[input]; }
};

class Search {
 public:
  explicit Search(unsigned seed) : rng_(seed) {}

  // Builds the four outputs in a random order, into c.
  Outputs Run(Circuit& c, const std::array<Truth, kOutputs>& want) {
    std::array<int, kOutputs> order = {0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng_);
    Outputs node{};
    for (const int j : order) node[j] = Realize(c, want[j], ~Truth{0}, 0);
    return node;
  }

 private:
  int Realize(Circuit& c, Truth want, Truth care, int level) {
    if (const int n = FindExisting(c, want, care); n >= 0) return n;
    if (const int n = FindOneGate(c, want, care); n >= 0) return n;
    std::vector<int> inputs;
    for (int k = 0; k < kInputs; ++k)
      if ((care & c.truth[k]) != 0 && (care & ~c.truth[k]) != 0) inputs.push_back(k);
    std::shuffle(inputs.begin(), inputs.end(), rng_);
    if (level >= kFullLevels) return RandomSplit(c, want, care, inputs.front(), level);
    return BestSplit(c, want, care, inputs, level);
  }

  int RandomSplit(Circuit& c, Truth want, Truth care, int input, int level) {
    const Split split{input, (rng_() & 1) != 0};
    const int f0 = Realize(c, want, care & ~split.Selector(c), level + 1);
    std::array<Form, 4> forms = kForms;
    std::shuffle(forms.begin(), forms.end(), rng_);
    const Form form = *std::find_if(forms.begin(), forms.end(), [&](Form f) {
      return Possible(c, want, care, split, f0, f);
    });
    return Join(c, want, care, split, f0, form, level);
  }

  // Every input, both polarities, every possible form: the smallest result.
  int BestSplit(Circuit& c, Truth want, Truth care, const std::vector<int>& inputs, int level) {
    Circuit best;
    int bestNode = -1;
    for (const int input : inputs) {
      for (const bool inverted : {false, true}) {
        const Split split{input, inverted};
        Circuit part = c;
        const int f0 = Realize(part, want, care & ~split.Selector(c), level + 1);
        for (const Form form : kForms) {
          if (!Possible(part, want, care, split, f0, form)) continue;
          Circuit trial = part;
          const int node = Join(trial, want, care, split, f0, form, level);
          if (bestNode < 0 || trial.Size() < best.Size()) {
            best = std::move(trial);
            bestNode = node;
          }
        }
      }
    }
    c = std::move(best);
    return bestNode;
  }

  // OR can only add ones, AND-NOT only remove them.
  static bool Possible(const Circuit& c, Truth want, Truth care, Split split, int f0, Form form) {
    const Truth half = care & split.Selector(c);
    const Truth t0 = c.truth[f0];
    if (form == Form::Or) return (t0 & ~want & half) == 0;
    if (form == Form::AndNot) return (~t0 & want & half) == 0;
    return true;
  }

  // f0 completed on the half; Possible(form) holds.
  int Join(Circuit& c, Truth want, Truth care, Split split, int f0, Form form, int level) {
    const Truth half = care & split.Selector(c);
    const Truth t0 = c.truth[f0];
    if (Agrees(t0, want, half)) return f0;
    auto gated = [&](int g) {
      return Add(c, split.inverted ? Op::AndNot : Op::And, split.input, g);
    };
    switch (form) {
      case Form::Or:
        return Add(c, Op::Or, f0, gated(Realize(c, want, half & ~t0, level + 1)));
      case Form::AndNot:
        return Add(c, Op::AndNot, gated(Realize(c, ~want, half & t0, level + 1)), f0);
      case Form::Mux: {
        const int f1 = Realize(c, want, half, level + 1);
        const int rest = split.inverted ? Add(c, Op::And, split.input, f0)
                                        : Add(c, Op::AndNot, split.input, f0);
        return Add(c, Op::Or, rest, gated(f1));
      }
      case Form::Xor:
        break;
    }
    return Add(c, Op::Xor, f0, gated(Realize(c, want ^ t0, half, level + 1)));
  }

  std::mt19937 rng_;
};

// The truth tables of y1..y4 (y1 the most significant bit of the S-box value).
std::array<Truth, kOutputs> OutputTruths(int box) {
  std::array<Truth, kOutputs> out{};
  for (int i = 0; i < 64; ++i) {
    const int row = (i >> 4 & 2) | (i & 1);
    const int column = i >> 1 & 15;
    const auto& table = zunq::des_tables::kSbox[static_cast<std::size_t>(box)];
    const int value = table[static_cast<std::size_t>(row * 16 + column)];
    for (int j = 0; j < kOutputs; ++j)
      if (value >> (kOutputs - 1 - j) & 1) out[static_cast<std::size_t>(j)] |= Truth{1} << i;
  }
  return out;
}

// Which nodes the outputs depend on.
std::vector<bool> Needed(const Circuit& c, const Outputs& outputs) {
  std::vector<bool> needed(c.truth.size(), false);
  for (const int n : outputs) needed[static_cast<std::size_t>(n)] = true;
  for (int n = static_cast<int>(c.truth.size()) - 1; n >= kInputs; --n) {
    if (!needed[static_cast<std::size_t>(n)]) continue;
    const Gate& g = c.gates[static_cast<std::size_t>(n - kInputs)];
    needed[static_cast<std::size_t>(g.a)] = true;
    if (g.b >= 0) needed[static_cast<std::size_t>(g.b)] = true;
  }
  return needed;
}

int NeededGates(const Circuit& c, const Outputs& outputs) {
  const std::vector<bool> needed = Needed(c, outputs);
  return static_cast<int>(std::count(needed.begin() + kInputs, needed.end(), true));
}

struct Best {
  Circuit circuit;
  Outputs outputs{};
  int gates = 0;
};

Best SearchBox(int box) {
  Search search(20240611u + static_cast<unsigned>(box));
  const std::array<Truth, kOutputs> want = OutputTruths(box);
  Best best;
  for (int run = 0; run < kRuns; ++run) {
    Circuit c = InputsOnly();
    const Outputs outputs = search.Run(c, want);
    const int gates = NeededGates(c, outputs);
    if (run == 0 || gates < best.gates) best = {std::move(c), outputs, gates};
  }
  return best;
}

std::string Expression(Op op, const std::string& a, const std::string& b) {
  switch (op) {
    case Op::And: return a + " & " + b;
    case Op::Or: return a + " | " + b;
    case Op::Xor: return a + " ^ " + b;
    case Op::AndNot: return "~" + a + " & " + b;
    case Op::Not: return "~" + a;
  }
  return {};
}

void PrintBox(int box, const Best& best) {
  const Circuit& c = best.circuit;
  const std::vector<bool> needed = Needed(c, best.outputs);
  std::vector<std::string> name(c.truth.size());
  for (int k = 0; k < kInputs; ++k)
    name[static_cast<std::size_t>(k)] = "x" + std::to_string(k + 1);
  std::printf("// S%d: %d gates.\n", box + 1, best.gates);
  std::printf("template <typename Lanes>\n");
  const std::string start = "ZUNQ_LANES_INLINE void Sbox" + std::to_string(box + 1) + "(";
  const std::string indent(start.size(), ' ');
  std::printf("%sconst Lanes& x1, const Lanes& x2, const Lanes& x3,\n", start.c_str());
  std::printf("%sconst Lanes& x4, const Lanes& x5, const Lanes& x6,\n", indent.c_str());
  std::printf("%sLanes& y1, Lanes& y2, Lanes& y3, Lanes& y4) {\n", indent.c_str());
  int count = 0;
  for (std::size_t n = kInputs; n < c.truth.size(); ++n) {
    if (!needed[n]) continue;
    const Gate& g = c.gates[n - kInputs];
    name[n] = "t" + std::to_string(++count);
    const std::string b = g.b >= 0 ? name[static_cast<std::size_t>(g.b)] : std::string();
    std::printf("  const Lanes %s = %s;\n", name[n].c_str(),
                Expression(g.op, name[static_cast<std::size_t>(g.a)], b).c_str());
  }
  for (std::size_t j = 0; j < kOutputs; ++j)
    std::printf("  y%zu ^= %s;\n", j + 1, name[static_cast<std::size_t>(best.outputs[j])].c_str());
  std::printf("}\n\n");
}

void PrintHeaderStart() {
  std::printf(
      "// Generated by des_sbox_search.cpp from the S-box tables; do not edit.\n"
      "//\n"
      "// The eight DES S-boxes as gate circuits over vectors of bit lanes: Sbox<n> takes the\n"
      "// six input bits x1..x6 (x1 and x6 select the row) of every lane and XORs the four\n"
      "// output bits y1..y4 (y1 the most significant) into its outputs. Lanes is any type\n"
      "// with the operators ~ & | ^. des_bitslice_test.cpp checks every circuit against the\n"
      "// tables on all 64 inputs.\n"
      "#pragma once\n\n"
      "// Inlined into each caller: a vector engine compiled for its own instruction set\n"
      "// keeps these gates in its registers, and no vector crosses a call.\n"
      "#define ZUNQ_LANES_INLINE [[gnu::always_inline]] inline\n\n"
      "namespace zunq::sbox_gates {\n\n");
}

void PrintHeaderEnd() {
  std::printf(
      "// S-box kBox + 1.\n"
      "template <int kBox, typename Lanes>\n"
      "ZUNQ_LANES_INLINE void Sbox(const Lanes& x1, const Lanes& x2, const Lanes& x3,\n"
      "                            const Lanes& x4, const Lanes& x5, const Lanes& x6,\n"
      "                            Lanes& y1, Lanes& y2, Lanes& y3, Lanes& y4) {\n");
  for (int box = 0; box < zunq::kDesSboxes; ++box)
    std::printf("  %sif constexpr (kBox == %d) Sbox%d(x1, x2, x3, x4, x5, x6, y1, y2, y3, y4);\n",
                box == 0 ? "" : "else ", box, box + 1);
  std::printf("}\n\n}  // namespace zunq::sbox_gates\n");
}

}  // namespace

int main() {
  PrintHeaderStart();
  int total = 0;
  for (int box = 0; box < zunq::kDesSboxes; ++box) {
    const Best best = SearchBox(box);
    total += best.gates;
    PrintBox(box, best);
    std::fprintf(stderr, "S%d: %d gates\n", box + 1, best.gates);
  }
  PrintHeaderEnd();
  std::fprintf(stderr, "total: %d gates\n", total);
}
