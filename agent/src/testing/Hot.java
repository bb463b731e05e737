import java.io.BufferedReader;
import java.io.InputStreamReader;

// Test program for the JVMTI agent: a hot method whose small callee the
// JIT inlines. "Hot run <ms>" spins for that long and exits; "Hot serve <ms>"
// spins, prints "hot done", then obeys lines on standard input ("spin <ms>")
// until it closes.
public class Hot {
    static int step(long acc, int i) {
        int mixed = (int) (acc ^ (acc >>> 7));
        return mixed + i * 31;
    }

    static long spin(int n) {
        long acc = 0;
        for (int i = 0; i < n; i++) {
            acc += step(acc, i);
        }
        return acc;
    }

    static long runFor(long millis) {
        long end = System.nanoTime() + millis * 1_000_000L;
        long total = 0;
        while (System.nanoTime() < end) {
            total += spin(10_000);
        }
        return total;
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "run";
        long millis = args.length > 1 ? Long.parseLong(args[1]) : 1500;
        long total = runFor(millis);
        if (mode.equals("run")) {
            System.out.println("result " + (total != 42 ? "ok" : "odd"));
            return;
        }
        System.out.println("hot done");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.startsWith("spin ")) {
                runFor(Long.parseLong(line.substring(5).trim()));
                System.out.println("spun");
                System.out.flush();
            }
        }
    }
}
