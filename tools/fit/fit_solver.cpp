#include "fit/fit_solver.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "core/cli.h"
#include "core/response.h"

namespace corvalune::tool {

namespace {

// Step of the central differences that give the real-valued search its
// derivatives, in dB of band gain.
constexpr double kDerivativeStep = 1e-5;

// Curves at the fit's points: one row per point, one column per curve.
using curve_matrix = Eigen::MatrixXd;

// The weighted least-squares problem of matching a sum of the columns of C
// to values v at the points: lhs = C^T W C and rhs = C^T W v, with W the
// points' weights. The fit meets it three times: for the linear start (the
// bands' slopes against the target), for each step of the real-valued search
// (the Jacobian against the residual) and for the whole-decibel search (the
// candidate curves against the target, whose lhs is their Gram matrix).
struct normal_equations {
    Eigen::MatrixXd lhs;
    Eigen::VectorXd rhs;
};

normal_equations weighted_normal_equations(const curve_matrix &columns,
                                           const Eigen::VectorXd &weight,
                                           const Eigen::VectorXd &values)
{
    const curve_matrix weighted = columns.array().colwise() * weight.array();
    return {weighted.transpose() * columns, weighted.transpose() * values};
}

// Solves lhs x = rhs for a symmetric positive definite lhs (its lower
// triangle is read) by Cholesky decomposition; nothing when lhs is not
// positive definite.
std::optional<Eigen::VectorXd> solve_spd(const Eigen::MatrixXd &lhs, const Eigen::VectorXd &rhs)
{
    const Eigen::LLT<Eigen::MatrixXd> cholesky(lhs);
    if (cholesky.info() != Eigen::Success)
        return std::nullopt;
    return cholesky.solve(rhs);
}

// One band's designed response at the fit's points, from the coefficients the
// engine computes for a gain: one engine state for the whole fit, each band
// redesigned alone as its gain changes.
class band_designer {
public:
    band_designer(uint32_t rate, const std::vector<double> &freq)
        : eq_(new_plugin_eq_state(SND_PCM_FORMAT_S32_LE, 1, rate))
    {
        if (!eq_)
            throw tool_error("the equalizer engine refused a state at " + std::to_string(rate) +
                             " Hz");
        z1_.reserve(freq.size());
        for (double f : freq)
            z1_.push_back(std::polar(1.0, -2 * M_PI * f / rate));
    }

    Eigen::VectorXd curve(std::size_t band, double gain)
    {
        eq_set_band_gain(eq_.get(), static_cast<uint32_t>(band), gain);
        // A call without frames designs the band whose gain changed.
        int32_t none = 0;
        eq_process(eq_.get(), &none, &none, 0);
        const eq_band &b = *eq_->bands[band];
        Eigen::VectorXd db(static_cast<Eigen::Index>(z1_.size()));
        for (std::size_t i = 0; i < z1_.size(); i++)
            db[static_cast<Eigen::Index>(i)] = section_db(b, z1_[i]);
        return db;
    }

private:
    eq_state_ptr eq_;
    std::vector<std::complex<double>> z1_;
};

Eigen::VectorXd as_vector(const std::vector<double> &v)
{
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

} // namespace

struct fit_solver::state {
    state(uint32_t rate, const fit_points &points, double min, double max)
        : designer(rate, points.freq), weight(as_vector(points.weight)),
          target(as_vector(points.target)), n(target.size()), gain_min(min), gain_max(max),
          whole_min(static_cast<int>(std::ceil(min))), whole_max(static_cast<int>(std::floor(max))),
          whole_curves(kBands * static_cast<std::size_t>(whole_max - whole_min + 1))
    {
    }

    // The residual (sum of the band curves less the target) and its weighted
    // square.
    double residual_of(const curve_matrix &curves, Eigen::VectorXd &residual) const
    {
        residual = curves.rowwise().sum() - target;
        return weight.dot(residual.cwiseAbs2());
    }

    const Eigen::VectorXd &whole_curve(std::size_t band, int gain)
    {
        const std::size_t per_band = static_cast<std::size_t>(whole_max - whole_min + 1);
        Eigen::VectorXd &c =
            whole_curves[band * per_band + static_cast<std::size_t>(gain - whole_min)];
        if (c.size() == 0)
            c = designer.curve(band, gain);
        return c;
    }

    std::array<int, kBands> best_in_box(const std::array<int, kBands> &centre);

    // Each band's curve per dB of gain at x, by central differences.
    void jacobian_at(const band_gains &x, curve_matrix &jacobian)
    {
        for (std::size_t b = 0; b < kBands; b++)
            jacobian.col(static_cast<Eigen::Index>(b)) =
                (designer.curve(b, x[b] + kDerivativeStep) -
                 designer.curve(b, x[b] - kDerivativeStep)) /
                (2 * kDerivativeStep);
    }

    // The bands a step may move: all but those at an end of the range whose
    // gradient (of half the cost, rhs) points beyond it.
    std::vector<Eigen::Index> free_bands(const band_gains &x, const Eigen::VectorXd &rhs) const
    {
        std::vector<Eigen::Index> free;
        for (std::size_t b = 0; b < kBands; b++) {
            const double g = rhs[static_cast<Eigen::Index>(b)];
            const bool held = (x[b] <= gain_min && g > 0) || (x[b] >= gain_max && g < 0);
            if (!held)
                free.push_back(static_cast<Eigen::Index>(b));
        }
        return free;
    }

    band_designer designer;
    Eigen::VectorXd weight, target;
    Eigen::Index n;
    double gain_min, gain_max;
    int whole_min, whole_max;
    // Per band, per whole-decibel gain from whole_min: its curve once needed.
    std::vector<Eigen::VectorXd> whole_curves;
};

fit_solver::fit_solver(uint32_t rate, const fit_points &points, double gain_min, double gain_max)
    : state_(std::make_unique<state>(rate, points, gain_min, gain_max))
{
}

fit_solver::~fit_solver() = default;

// The best sum of the bands' responses per decibel of gain (the slope of each
// band's dB response between -1 and +1 dB), found by linear least squares.
// The dB response of a band is nearly proportional to its gain.
band_gains fit_solver::linear_start()
{
    state &s = *state_;
    curve_matrix shape(s.n, kBands);
    for (std::size_t b = 0; b < kBands; b++)
        shape.col(static_cast<Eigen::Index>(b)) =
            (s.designer.curve(b, 1) - s.designer.curve(b, -1)) / 2;
    normal_equations normal = weighted_normal_equations(shape, s.weight, s.target);
    const double largest = std::max(0.0, normal.lhs.diagonal().maxCoeff());
    // A band that hardly reaches the points gets a gain all the same.
    normal.lhs.diagonal().array() += 1e-9 * (largest + 1);
    const Eigen::VectorXd x =
        solve_spd(normal.lhs, normal.rhs).value_or(Eigen::VectorXd::Zero(kBands));
    band_gains start{};
    for (std::size_t b = 0; b < kBands; b++) {
        const double g = x[static_cast<Eigen::Index>(b)];
        start[b] = std::isfinite(g) ? std::clamp(g, s.gain_min, s.gain_max) : 0.0;
    }
    return start;
}

// Levenberg-Marquardt on the weighted squared error of the designed response
// in dB, the gains kept inside the range (a band held at a limit while the
// error pulls it outward takes no step).
fit_solver::real_result fit_solver::real_fit(band_gains x)
{
    state &s = *state_;
    for (double &g : x)
        g = std::clamp(g, s.gain_min, s.gain_max);
    curve_matrix curves(s.n, kBands), trial_curves(s.n, kBands), jacobian(s.n, kBands);
    for (std::size_t b = 0; b < kBands; b++)
        curves.col(static_cast<Eigen::Index>(b)) = s.designer.curve(b, x[b]);
    Eigen::VectorXd residual, trial_residual;
    double cost = s.residual_of(curves, residual);
    double lambda = 1e-3;
    int iterations = 0;
    for (int iteration = 0; iteration < 200; iteration++) {
        iterations = iteration + 1;
        s.jacobian_at(x, jacobian);
        // rhs is the gradient of half the cost.
        const normal_equations normal = weighted_normal_equations(jacobian, s.weight, residual);
        const std::vector<Eigen::Index> free = s.free_bands(x, normal.rhs);
        if (free.empty())
            break;
        const double largest = std::max(0.0, normal.lhs.diagonal().maxCoeff());

        bool accepted = false, converged = false;
        while (!accepted && !converged) {
            Eigen::MatrixXd m = normal.lhs(free, free);
            // Bands that hardly reach the points (a shelf beyond the range)
            // still get a definite step.
            m.diagonal().array() += lambda * m.diagonal().array() + 1e-12 * (largest + 1);
            const auto step = solve_spd(m, -normal.rhs(free));
            if (!step || !step->allFinite()) {
                lambda *= 4;
                converged = lambda > 1e12;
                continue;
            }
            band_gains next = x;
            double moved = 0;
            for (std::size_t i = 0; i < free.size(); i++) {
                const auto b = static_cast<std::size_t>(free[i]);
                next[b] = std::clamp(x[b] + (*step)[static_cast<Eigen::Index>(i)], s.gain_min,
                                     s.gain_max);
                moved = std::max(moved, std::fabs(next[b] - x[b]));
            }
            if (moved < 1e-10) {
                converged = true;
                break;
            }
            for (std::size_t b = 0; b < kBands; b++) {
                const auto column = static_cast<Eigen::Index>(b);
                if (next[b] != x[b])
                    trial_curves.col(column) = s.designer.curve(b, next[b]);
                else
                    trial_curves.col(column) = curves.col(column);
            }
            const double next_cost = s.residual_of(trial_curves, trial_residual);
            if (next_cost < cost) {
                accepted = true;
                converged = cost - next_cost <= 1e-14 * (1 + cost) || moved < 1e-9;
                x = next;
                curves.swap(trial_curves);
                residual.swap(trial_residual);
                cost = next_cost;
                lambda = std::max(lambda / 3, 1e-12);
            } else {
                lambda *= 4;
                converged = lambda > 1e12;
            }
        }
        if (converged)
            break;
    }
    return {x, cost, iterations};
}

// Every combination of -1, 0 and +1 dB around the rounding of the real-valued
// optimum (which includes every mix of rounding up and down), moved and
// searched again for as long as a band of the best lies on the edge of that
// box.
band_gains fit_solver::whole_fit(const band_gains &real)
{
    state &s = *state_;
    std::array<int, kBands> centre{};
    for (std::size_t b = 0; b < kBands; b++)
        centre[b] = std::clamp(static_cast<int>(std::lround(real[b])), s.whole_min, s.whole_max);
    for (int round = 0; round < 100; round++) {
        const std::array<int, kBands> best = s.best_in_box(centre);
        if (best == centre)
            break;
        centre = best;
    }
    band_gains gains{};
    for (std::size_t b = 0; b < kBands; b++)
        gains[b] = centre[b];
    return gains;
}

// The squared error of a combination is |t|^2 - 2 sum t.c_b + sum c_a.c_b
// over the chosen band curves c_b (inner products weighted as the points
// are): with the inner products of the (at most 30) candidate curves known,
// each of the 3^10 combinations costs a few additions.
std::array<int, kBands> fit_solver::state::best_in_box(const std::array<int, kBands> &centre)
{
    constexpr std::size_t kChoices = 3;
    constexpr std::size_t kCandidates = kBands * kChoices;
    std::array<int, kCandidates> value{};
    std::array<bool, kCandidates> valid{};
    // A candidate outside the range keeps a column of zeros and is never chosen.
    curve_matrix candidates = curve_matrix::Zero(n, kCandidates);
    // The centre first, so that a tie keeps it.
    constexpr std::array<int, kChoices> offsets = {0, -1, 1};
    for (std::size_t b = 0; b < kBands; b++)
        for (std::size_t k = 0; k < kChoices; k++) {
            const std::size_t p = b * kChoices + k;
            value[p] = centre[b] + offsets[k];
            valid[p] = value[p] >= whole_min && value[p] <= whole_max;
            if (valid[p])
                candidates.col(static_cast<Eigen::Index>(p)) = whole_curve(b, value[p]);
        }
    const normal_equations inner = weighted_normal_equations(candidates, weight, target);
    const Eigen::MatrixXd &gram = inner.lhs;
    const Eigen::VectorXd &with_target = inner.rhs;

    // The centre until a combination does better (always, unless the
    // target's numbers overflow).
    std::array<std::size_t, kBands> chosen{}, best{};
    for (std::size_t b = 0; b < kBands; b++)
        best[b] = b * kChoices;
    double best_energy = std::numeric_limits<double>::infinity();
    const auto at = [](std::size_t i) { return static_cast<Eigen::Index>(i); };
    std::function<void(std::size_t, double)> search = [&](std::size_t band, double energy) {
        if (band == kBands) {
            if (energy < best_energy) {
                best_energy = energy;
                best = chosen;
            }
            return;
        }
        for (std::size_t k = 0; k < kChoices; k++) {
            const std::size_t p = band * kChoices + k;
            if (!valid[p])
                continue;
            double e = energy - 2 * with_target[at(p)] + gram(at(p), at(p));
            for (std::size_t a = 0; a < band; a++)
                e += 2 * gram(at(chosen[a]), at(p));
            chosen[band] = p;
            search(band + 1, e);
        }
    };
    search(0, 0.0);

    std::array<int, kBands> gains{};
    for (std::size_t b = 0; b < kBands; b++)
        gains[b] = value[best[b]];
    return gains;
}

} // namespace corvalune::tool
