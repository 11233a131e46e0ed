// The solve step against Ceres on the same window: the same residuals (the solve step's own
// model and analytic Jacobian), weights and 12 unknowns, DENSE_NORMAL_CHOLESKY on one thread,
// the same start and at most five iterations. Both times and the final costs side by side.
//
// The Ceres unknown is a 12-vector x with state(x) = (p + x_p, v + x_v, exp(x_theta) R,
// b + x_b / 2); every evaluation carries the state back through the window once (an
// evaluation callback), and each ray's cost reads its frame's carry.
#include "OptimizerBenchScene.h"

#include <ceres/ceres.h>

#include <array>
#include <memory>

namespace {

using namespace OptimizerBench;

// Applies a step of 12 numbers to a copy of the base, so x = 0 gives the base back (its rotation
// renormalised). The parametrisation must match the one the solve step's Jacobian is taken in,
// because RayCost hands that Jacobian to Ceres without rescaling.
OptimizerState stateAt(const OptimizerState& base, const double* x) {
    OptimizerState s = base;
    s.position += vec3(static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2]));
    s.velocity += vec3(static_cast<float>(x[3]), static_cast<float>(x[4]), static_cast<float>(x[5]));
    s.rotation =
        KestrovanixMath::normalized(KestrovanixMath::quaternionFromRotationVector(vec3(
                                        static_cast<float>(x[6]), static_cast<float>(x[7]), static_cast<float>(x[8]))) *
                                    s.rotation);
    // Halved as in the formula above: x[9] = 0.2 moves the first bias component by 0.1.
    s.accelerometerBias += vec3(static_cast<float>(x[9]), static_cast<float>(x[10]), static_cast<float>(x[11])) * 0.5f;
    return s;
}

// The window carried back from the state of the current parameters, once per evaluation.
class WindowCarries : public ceres::EvaluationCallback {
public:
    // Keeps references and the raw parameter pointer, not copies; x is read afresh at each new
    // point, so all three must outlive this object and stay in place.
    WindowCarries(const Window& w, const OptimizerState& base, const double* x) : _w(w), _base(base), _x(x) {}
    void PrepareForEvaluation(bool, bool newPoint) override {
        // Ceres passes newPoint = false when the parameters are unchanged, as when it asks for
        // Jacobians after residuals, so the carries can be reused. The empty check forces the
        // first fill.
        if (!newPoint && !_carries.empty()) return;
        state = stateAt(_base, _x);
        _carries.resize(_w.history->numFrames());
        OptimizerSolveStep::Carry carry = OptimizerSolveStep::Carry::of(state);
        for (std::size_t i = 0; i < _carries.size(); ++i) {
            // Frame 0 is the state itself. Each later carry builds on the one before it, so three
            // frames need two leaps, those of frames 1 and 2, taken in this order.
            if (i > 0) carry.leapBack(_w.history->getFrame(i).leap, state.accelerometerBias);
            _carries[i] = carry;
        }
    }
    const OptimizerSolveStep::Carry& carry(std::size_t i) const { return _carries[i]; }
    // Written together with the carries; RayCost needs both from the same point.
    OptimizerState state;

private:
    const Window& _w;
    const OptimizerState& _base;
    const double* _x;
    std::vector<OptimizerSolveStep::Carry> _carries;
};

class RayCost : public ceres::SizedCostFunction<2, 12> {
public:
    RayCost(const WindowCarries& carries, std::size_t frame, const HistoryRay& ray, const vec3& marker, float weight)
        : _carries(carries), _frame(frame), _ray(ray), _marker(marker), _weight(weight) {}

    // Ignores the parameter argument: the values come from the carries, which Ceres has had
    // prepared for the same x. Returning false reports that this point cannot be evaluated,
    // whereas windowCost just leaves such a ray out.
    bool Evaluate(double const* const*, double* residuals, double** jacobians) const override {
        OptimizerSolveStep::RayResidual r;
        if (!OptimizerSolveStep::residual(_carries.carry(_frame), _carries.state, _marker, _ray, sphereD, r)) {
            return false;
        }
        residuals[0] = _weight * r.rho[0];
        residuals[1] = _weight * r.rho[1];
        // Ceres passes null here when it wants only the residuals.
        if (jacobians != nullptr && jacobians[0] != nullptr) {
            const OptimizerSolveStep::Jacobian J = r.jacobian(_carries.carry(_frame));
            // Two residuals by 12 unknowns make 24 entries, which Ceres reads row by row. The
            // weight must scale them just as it scales the residuals.
            for (std::size_t i = 0; i < 24; ++i) jacobians[0][i] = _weight * J.elements[i];
        }
        return true;
    }

private:
    const WindowCarries& _carries;
    std::size_t _frame;
    HistoryRay _ray;
    vec3 _marker;
    float _weight;
};

// Must stay where it was built: the carries hold the addresses of x and start, and the problem
// holds those of x and the carries. The problem is declared last so that it is destroyed first.
struct CeresWindow {
    std::array<double, 12> x{};
    OptimizerState start;
    std::unique_ptr<WindowCarries> carries;
    std::unique_ptr<ceres::Problem> problem;

    CeresWindow(const Window& w, const OptimizerState& from) : start(from) {
        carries = std::make_unique<WindowCarries>(w, start, x.data());
        ceres::Problem::Options options;
        options.evaluation_callback = carries.get();
        problem = std::make_unique<ceres::Problem>(options);
        const TrackingOptimizerHistory& history = *w.history;
        for (std::size_t i = 0; i < history.numFrames(); ++i) {
            // With 8 frames in a history of at most 32, frame 0 weighs 8/32 = 0.25 and frame 7
            // weighs 1/32. windowCost uses the same weights, so the reported costs are comparable.
            const float frameWeight =
                static_cast<float>(history.numFrames() - i) / static_cast<float>(history.maxFrames());
            for (const HistoryRay& ray : history.getFrame(i).rays) {
                if (ray.marker >= w.markers.size()) continue;
                // The problem takes ownership of the cost. A null loss leaves plain squares, of
                // which Ceres minimises half the sum, as windowCost computes it.
                problem->AddResidualBlock(
                    new RayCost(*carries, i, ray, w.markers[ray.marker], frameWeight * ray.optic.size), nullptr,
                    x.data());
            }
        }
    }
};

ceres::Solver::Options solverOptions() {
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    options.num_threads = 1;
    options.max_num_iterations = 5;
    options.logging_type = ceres::SILENT;
    return options;
}

void BM_SolveStepAgainstCeres(benchmark::State& state) {
    const std::size_t rays = static_cast<std::size_t>(state.range(0));
    const bool ceres = state.range(1) != 0;
    const PillarsRoom room;
    Window w = simulatedWindow(room.walk, room.scene, room.options, 32, 32, rays);
    const OptimizerState start = perturbed(w.truth);
    CeresWindow problem(w, start);
    const ceres::Solver::Options options = solverOptions();
    OptimizerSolveStep solver;
    OptimizerState final = start;
    Latencies latencies(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ceres) {
            // Ceres leaves its result in x; without the reset, the next iteration would start from
            // the solution instead of the common start.
            problem.x.fill(0.0);
            ceres::Solver::Summary summary;
            ceres::Solve(options, problem.problem.get(), &summary);
        } else {
            final = start;
            float quality = 0.0f;
            solver.optimize(*w.history, w.markers, sphereD, final, quality);
        }
        latencies.add(std::chrono::steady_clock::now() - t0);
    }
    // Ceres changes only x, so its state is rebuilt from the last solve, outside the timed part.
    if (ceres) final = stateAt(start, problem.x.data());
    latencies.report(state);
    state.counters["start_cost"] = windowCost(w, start);
    state.counters["final_cost"] = windowCost(w, final);
    state.counters["error_mm"] = 1e3 * KestrovanixMath::norm(final.position - w.truth.position);
    state.counters["error_deg"] = angleBetween(final.rotation, w.truth.rotation) * 57.29578;
}
BENCHMARK(BM_SolveStepAgainstCeres)
    ->ArgsProduct({{4, 16, 32}, {0, 1}})
    ->ArgNames({"rays", "ceres"})
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
