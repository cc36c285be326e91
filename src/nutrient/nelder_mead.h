#pragma once
// The Nelder-Mead simplex method with the adaptive coefficients of the dimension n: reflection 1,
// expansion 1 + 2/n, contraction 0.75 - 1/(2n), shrink 1 - 1/n. The first simplex is the start
// point and the n points that add `simplexSize` to one coordinate each. The search ends when the
// best value has not fallen by more than `stallDrop` during `stallIterations` consecutive
// iterations; nothing else limits it.
//
//   auto r = MinimizeNelderMead([&](const Eigen::VectorXd& x) { return (x.array() - 1).square().sum(); },
//                               Eigen::VectorXd::Zero(3));
//   // r.x near (1, 1, 1); r.iterations, r.evaluations
//
// The objective is a template parameter so that its evaluation inlines: an iteration does O(n)
// work besides its one or two evaluations (a shrink does n), with no allocation after the start.
// A NaN value counts as worse than any number, so a NaN vertex is the first to be replaced.
#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace vm::nutrient {

struct NelderMeadOptions {
  double simplexSize = 0.05;
  double stallDrop = 1e-10;
  int stallIterations = 100;
};

struct NelderMeadResult {
  Eigen::VectorXd x;  // the best point found
  double value = 0;   // its objective value
  int64_t iterations = 0;
  int64_t evaluations = 0;
};

template <class Objective>
NelderMeadResult MinimizeNelderMead(Objective&& f, const Eigen::VectorXd& start, const NelderMeadOptions& opt = {}) {
  const Eigen::Index n = start.size();
  NelderMeadResult out;
  if (n == 0) {
    out.x = start;
    out.value = f(start);
    out.evaluations = 1;
    return out;
  }
  const double dn = static_cast<double>(n);
  const double reflection = 1.0;
  const double expansion = 1.0 + 2.0 / dn;
  const double contraction = 0.75 - 1.0 / (2.0 * dn);
  const double shrink = 1.0 - 1.0 / dn;

  // NaN sorts last.
  auto less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
  auto eval = [&](const Eigen::VectorXd& x) {
    ++out.evaluations;
    return f(x);
  };

  Eigen::MatrixXd vertex(n, n + 1);  // one vertex per column
  std::vector<double> value(static_cast<size_t>(n + 1));
  vertex.col(0) = start;
  for (Eigen::Index i = 0; i < n; ++i) {
    vertex.col(i + 1) = start;
    vertex(i, i + 1) += opt.simplexSize;
  }
  for (Eigen::Index i = 0; i <= n; ++i) value[static_cast<size_t>(i)] = eval(vertex.col(i));

  // order[0] is the best vertex, order[n] the worst; ties keep the earlier vertex first.
  std::vector<Eigen::Index> order(static_cast<size_t>(n + 1));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    return less(value[static_cast<size_t>(a)], value[static_cast<size_t>(b)]);
  });

  // The sum of all vertices, kept as vertices change and summed afresh now and then so that
  // rounding does not build up.
  Eigen::VectorXd sum = vertex.rowwise().sum();
  Eigen::VectorXd centroid(n), reflected(n), trial(n);
  int64_t sinceResum = 0;

  // Puts the new value of the worst vertex into its place in the order.
  auto reorderWorst = [&]() {
    size_t k = static_cast<size_t>(n);
    const Eigen::Index moved = order[k];
    const double v = value[static_cast<size_t>(moved)];
    while (k > 0 && less(v, value[static_cast<size_t>(order[k - 1])])) {
      order[k] = order[k - 1];
      --k;
    }
    order[k] = moved;
  };
  auto replaceWorst = [&](const Eigen::VectorXd& x, double v) {
    const Eigen::Index w = order[static_cast<size_t>(n)];
    sum += x - vertex.col(w);
    vertex.col(w) = x;
    value[static_cast<size_t>(w)] = v;
    reorderWorst();
  };

  double reference = value[static_cast<size_t>(order[0])];
  int stalled = 0;
  for (;;) {
    ++out.iterations;
    const Eigen::Index best = order[0];
    const Eigen::Index worst = order[static_cast<size_t>(n)];
    const double fBest = value[static_cast<size_t>(best)];
    const double fWorst = value[static_cast<size_t>(worst)];
    const double fSecond = value[static_cast<size_t>(order[static_cast<size_t>(n - 1)])];
    centroid = (sum - vertex.col(worst)) / dn;

    reflected = centroid + reflection * (centroid - vertex.col(worst));
    const double fReflected = eval(reflected);
    if (less(fReflected, fBest)) {
      trial = centroid + expansion * (reflected - centroid);
      const double fExpanded = eval(trial);
      if (less(fExpanded, fReflected)) {
        replaceWorst(trial, fExpanded);
      } else {
        replaceWorst(reflected, fReflected);
      }
    } else if (less(fReflected, fSecond)) {
      replaceWorst(reflected, fReflected);
    } else {
      bool accepted = false;
      if (less(fReflected, fWorst)) {
        // Outside contraction, toward the reflected point.
        trial = centroid + contraction * (reflected - centroid);
        const double fContracted = eval(trial);
        if (!less(fReflected, fContracted)) {
          replaceWorst(trial, fContracted);
          accepted = true;
        }
      } else {
        // Inside contraction, toward the worst vertex.
        trial = centroid + contraction * (vertex.col(worst) - centroid);
        const double fContracted = eval(trial);
        if (less(fContracted, fWorst)) {
          replaceWorst(trial, fContracted);
          accepted = true;
        }
      }
      if (!accepted) {
        // Shrink every vertex toward the best one.
        for (Eigen::Index i = 0; i <= n; ++i) {
          if (i == best) continue;
          vertex.col(i) = vertex.col(best) + shrink * (vertex.col(i) - vertex.col(best));
          value[static_cast<size_t>(i)] = eval(vertex.col(i));
        }
        std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
          return less(value[static_cast<size_t>(a)], value[static_cast<size_t>(b)]);
        });
        sum = vertex.rowwise().sum();
        sinceResum = 0;
      }
    }
    if (++sinceResum >= 64) {
      sum = vertex.rowwise().sum();
      sinceResum = 0;
    }

    const double now = value[static_cast<size_t>(order[0])];
    if (reference - now > opt.stallDrop) {
      reference = now;
      stalled = 0;
    } else if (++stalled >= opt.stallIterations) {
      break;
    }
  }
  out.x = vertex.col(order[0]);
  out.value = value[static_cast<size_t>(order[0])];
  return out;
}

}  // namespace vm::nutrient
