// A busy multi-threaded program for recordings in tests: CPU work in a few
// named methods, allocation, sleeping, parking and monitor contention.
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

public class Busy {
    static final Object LOCK = new Object();
    static volatile long sink;

    static long spin(long n) {
        long acc = 0;
        for (long i = 0; i < n; i++) {
            acc += (i * 31) ^ (acc >>> 3);
        }
        return acc;
    }

    static long allocate(int n) {
        List<int[]> list = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            list.add(new int[64 + (i % 128)]);
        }
        return list.size();
    }

    static void contend() {
        synchronized (LOCK) {
            sink += spin(20_000);
        }
    }

    public static void main(String[] args) throws Exception {
        final long millis = args.length > 0 ? Long.parseLong(args[0]) : 3000;
        final long end = System.currentTimeMillis() + millis;
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 6; t++) {
            final int kind = t % 3;
            Thread th = new Thread(() -> {
                while (System.currentTimeMillis() < end) {
                    if (kind == 0) {
                        sink += spin(200_000);
                    } else if (kind == 1) {
                        sink += allocate(2_000);
                    } else {
                        contend();
                        LockSupport.parkNanos(200_000);
                        try {
                            Thread.sleep(1);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "busy-" + t);
            th.start();
            threads.add(th);
        }
        for (Thread th : threads) {
            th.join();
        }
        System.out.println("done " + sink);
    }
}
