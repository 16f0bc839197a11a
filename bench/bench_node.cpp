// Data cross bar nodes in network namespaces (tests/DataCrossBar/NodeRig.h):
// flow throughput between two nodes against a plain TCP send loop between
// the same namespaces in the same run, flow open latency, how fast a third
// node is found and forgotten against the routing periods, and the idle CPU
// of a node with ten neighbours. Needs root (namespaces); without it the
// program says so and reports nothing.
#include "BenchResult.h"
#include "tests/DataCrossBar/NodeRig.h"

#include <algorithm>
#include <memory>

using node_rig::NodeProc;
using node_rig::openFlow;
using node_rig::split;

namespace {

std::string S(long long v) { return std::to_string(v); }

bool knows(NodeProc &n, int32_t id) { return n.command("neighbour " + S(id)) == "YES"; }

// Payload bytes per second of COUNT messages of SIZE on the flow; the
// messages that arrived go to *arrived.
double flowRate(NodeProc &a, int fa, NodeProc &b, int fb, int size, int count, int *arrived)
{
    b.post("drain " + S(fb) + " " + S(count) + " 30000");
    usleep(100000);
    long long start = node_rig::monoNs();
    std::string sent = a.command("blast " + S(fa) + " " + S(size) + " " + S(count), 60000);
    std::vector<std::string> d = split(b.reply(60000));
    *arrived = d.size() >= 6 ? atoi(d[1].c_str()) : 0;
    if (d.size() < 6 || *arrived == 0) {
        fprintf(stderr, "flow %d x %d: %s / %s\n", count, size, sent.c_str(), d.empty() ? "-" : d[0].c_str());
        return 0;
    }
    long long bytes = atoll(d[2].c_str()), last = atoll(d[5].c_str());
    if (d[3] != "0")
        fprintf(stderr, "flow %d x %d: %s messages changed or out of order\n", count, size, d[3].c_str());
    return bytes / ((last - start) / 1e9);
}

double tcpRate(NodeProc &a, NodeProc &b, int size, int count, int port)
{
    long long bytes = (long long)(size + 32) * count;
    b.post("tcpsink " + S(port) + " " + S(bytes) + " 30000");
    usleep(100000);
    long long start = node_rig::monoNs();
    a.command("tcpblast " + b.ip() + " " + S(port) + " " + S(size) + " " + S(count), 60000);
    std::vector<std::string> d = split(b.reply(60000));
    if (d.size() < 4 || d[0] != "SUNK")
        return 0;
    long long got = atoll(d[1].c_str()), last = atoll(d[3].c_str());
    // Payload bytes only, as for the flow.
    return (double)got * size / (size + 32) / ((last - start) / 1e9);
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

long long cpuTicks(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    // Fields after the command: state is field 3; utime 14, stime 15.
    std::vector<std::string> w = split(p + 2);
    if (w.size() < 13)
        return -1;
    return atoll(w[11].c_str()) + atoll(w[12].c_str());
}

int runAll()
{
    NodeProc a, b;
    if (!a.spawn(0) || !a.start() || !b.spawn(1) || !b.start()) {
        fprintf(stderr, "bench_node: nodes did not start\n");
        return 1;
    }
    if (!node_rig::waitUntil([&] { return knows(a, b.id()) && knows(b, a.id()); }, 10000)) {
        fprintf(stderr, "bench_node: the nodes never found each other\n");
        return 1;
    }
    int fa, fb;
    if (!openFlow(a, b, &fa, &fb)) {
        fprintf(stderr, "bench_node: no flow between the nodes\n");
        return 1;
    }

    // Throughput, flow against plain TCP between the same namespaces.
    int arrived = 0;
    flowRate(a, fa, b, fb, 10000, 200, &arrived); // warm-up
    struct Size {
        int size, count;
        const char *figure, *tcpFigure, *goal;
    } sizes[] = {{10000, 6000, "flow throughput 10 KB messages", "flow 10 KB messages delivered", ">=0.7"},
                 {64, 150000, "flow throughput 64 B messages", "flow 64 B messages delivered", ">=0.5"}};
    int port = 7400;
    for (const Size &s : sizes) {
        // Best of three of each, taken in turns, so that a busy moment of
        // the machine does not decide the ratio.
        double tcp = 0, flow = 0;
        int least = s.count;
        for (int round = 0; round < 3; round++) {
            tcp = std::max(tcp, tcpRate(a, b, s.size, s.count, port++));
            flow = std::max(flow, flowRate(a, fa, b, fb, s.size, s.count, &arrived));
            least = std::min(least, arrived);
        }
        benchResult(s.figure, flow / 1e6, tcp / 1e6, "MB/s", s.goal);
        benchResult(s.tcpFigure, least, s.count, "messages", ">=1");
    }

    // A new negotiated flow: from the open call, and from the first send
    // once the open returned, to the first message's arrival.
    std::vector<double> lat, first;
    for (int i = 0; i < 60; i++) {
        b.post("firstmsg 10000");
        std::vector<std::string> o = split(a.command("opensend " + S(b.id()) + " 2 01", 15000));
        std::vector<std::string> r = split(b.reply(15000));
        if (o.size() == 4 && o[0] == "FLOW" && r.size() >= 3 && r[0] == "FIRST") {
            lat.push_back((atoll(r[2].c_str()) - atoll(o[2].c_str())) / 1e6);
            first.push_back((atoll(r[2].c_str()) - atoll(o[3].c_str())) / 1e6);
        }
        if (o.size() == 4)
            a.command("close " + o[1]);
    }
    benchResult("flow open to first message p50", percentile(lat, 0.5), -1, "ms", "-");
    benchResult("flow open to first message p99", percentile(lat, 0.99), -1, "ms", "-");
    benchResult("new flow first message p50", percentile(first, 0.5), -1, "ms", "-");
    benchResult("new flow first message p99", percentile(first, 0.99), -1, "ms", "-");
    benchResult("flow opens that delivered", (double)lat.size(), 60, "opens", ">=1");

    // A third node: found by both (self-claims every 2 s on a 1 s loop:
    // limit 3 s), and forgotten after it dies (six 2 s ageing passes after
    // its last self-claim: limit 14 s).
    {
        NodeProc c;
        if (c.spawn(2)) {
            long long start = node_rig::monoNs();
            c.start();
            bool found = node_rig::waitUntil([&] { return knows(a, c.id()) && knows(b, c.id()); }, 20000, 20);
            double ms = (node_rig::monoNs() - start) / 1e6;
            benchResult("third node known to both", found ? ms : 20000, 3000, "ms", "<=1");
            int fac, fca;
            if (found && openFlow(a, c, &fac, &fca)) {
                int32_t cid = c.id();
                c.kill();
                start = node_rig::monoNs();
                bool gone = node_rig::waitUntil(
                    [&] {
                        return !knows(a, cid) && !knows(b, cid) && a.command("route " + S(cid)) == "NONE";
                    },
                    30000, 50);
                ms = (node_rig::monoNs() - start) / 1e6;
                benchResult("dead node gone from both", gone ? ms : 30000, 14000, "ms", "<=1");
            }
        }
    }
    a.quit();
    b.quit();

    // Idle CPU of a node with ten neighbours, each with a flow to it.
    {
        std::vector<std::unique_ptr<NodeProc>> n;
        for (int i = 0; i < 11; i++) {
            n.emplace_back(new NodeProc);
            if (!n.back()->spawn(10 + i) || !n.back()->start()) {
                fprintf(stderr, "bench_node: node %d did not start\n", 10 + i);
                return 1;
            }
        }
        NodeProc &hub = *n[0];
        bool all = node_rig::waitUntil(
            [&] {
                for (int i = 1; i < 11; i++)
                    if (!knows(hub, n[i]->id()))
                        return false;
                return true;
            },
            15000);
        int flows = 0;
        for (int i = 1; i < 11 && all; i++) {
            int f1, f2;
            flows += openFlow(*n[i], hub, &f1, &f2) ? 1 : 0;
        }
        fprintf(stderr, "bench_node: idle node with %d flows\n", flows);
        sleep(2);
        long long t0 = cpuTicks(hub.pid()), w0 = node_rig::monoNs();
        sleep(10);
        long long t1 = cpuTicks(hub.pid()), w1 = node_rig::monoNs();
        double pct = 100.0 * ((t1 - t0) / (double)sysconf(_SC_CLK_TCK)) / ((w1 - w0) / 1e9);
        if (all && t0 >= 0 && t1 >= 0)
            benchResult("idle CPU, 10 neighbours", pct, 1.0, "% of a core", "<=1");
        for (auto &p : n)
            p->quit();
    }
    return 0;
}

} // namespace

int main()
{
    std::string why = node_rig::cannotRun();
    if (why.empty())
        node_rig::enterHub(&why);
    if (!why.empty()) {
        printf("bench_node: skipped: %s\n", why.c_str());
        return 0;
    }
    return runAll();
}
