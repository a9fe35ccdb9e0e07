// The reference smux and yamux libraries measured the way mux_bench measures
// ours, so the two can be read side by side: client and server in one
// process over one loopback TCP connection.
//
//	gopair throughput smux|yamux STREAMS   bytes/s for 64 MiB split over STREAMS
//	gopair open smux|yamux                 streams opened per second (1 byte there and back)
//	gopair idle smux|yamux STREAMS         resident bytes per idle open stream
//
// Each prints one line "NAME VALUE".
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"runtime"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

const (
	writeSize  = 64 << 10
	perRound   = 64 << 20
	minSeconds = 2.0
)

type session interface {
	open() (net.Conn, error)
	accept() (net.Conn, error)
}

type smuxSession struct{ s *smux.Session }

func (m smuxSession) open() (net.Conn, error)   { return m.s.OpenStream() }
func (m smuxSession) accept() (net.Conn, error) { return m.s.AcceptStream() }

type yamuxSession struct{ s *yamux.Session }

func (m yamuxSession) open() (net.Conn, error)   { return m.s.Open() }
func (m yamuxSession) accept() (net.Conn, error) { return m.s.Accept() }

func newSession(proto string, conn net.Conn, client bool) session {
	var s session
	var err error
	if proto == "smux" {
		cfg := smux.DefaultConfig()
		if client {
			var x *smux.Session
			x, err = smux.Client(conn, cfg)
			s = smuxSession{x}
		} else {
			var x *smux.Session
			x, err = smux.Server(conn, cfg)
			s = smuxSession{x}
		}
	} else {
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = io.Discard
		if client {
			var x *yamux.Session
			x, err = yamux.Client(conn, cfg)
			s = yamuxSession{x}
		} else {
			var x *yamux.Session
			x, err = yamux.Server(conn, cfg)
			s = yamuxSession{x}
		}
	}
	if err != nil {
		fail("session: %v", err)
	}
	return s
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

// drain reads everything and answers the first byte, as the C++ bench does.
func drain(st net.Conn) {
	buf := make([]byte, writeSize)
	answered := false
	for {
		if _, err := st.Read(buf); err != nil {
			break
		}
		if !answered {
			answered = true
			st.Write(buf[:1])
		}
	}
	st.Close()
}

// pair returns the client session of a client/server pair over loopback.
func pair(proto string, serve func(net.Conn)) session {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		s := newSession(proto, conn, false)
		for {
			st, err := s.accept()
			if err != nil {
				return
			}
			go serve(st)
		}
	}()
	conn, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		fail("dial: %v", err)
	}
	return newSession(proto, conn, true)
}

func push(s session, bytes int) {
	st, err := s.open()
	if err != nil {
		fail("open: %v", err)
	}
	buf := make([]byte, writeSize)
	for sent := 0; sent < bytes; sent += writeSize {
		n := writeSize
		if bytes-sent < n {
			n = bytes - sent
		}
		if _, err := st.Write(buf[:n]); err != nil {
			fail("write: %v", err)
		}
	}
	one := make([]byte, 1)
	if _, err := io.ReadFull(st, one); err != nil {
		fail("read: %v", err)
	}
	st.Close()
}

func throughput(proto string, streams int) float64 {
	s := pair(proto, drain)
	start := time.Now()
	total := 0
	for time.Since(start).Seconds() < minSeconds {
		var wg sync.WaitGroup
		for i := 0; i < streams; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				push(s, perRound/streams)
			}()
		}
		wg.Wait()
		total += perRound
	}
	return float64(total) / time.Since(start).Seconds()
}

func opens(proto string) float64 {
	s := pair(proto, drain)
	start := time.Now()
	n := 0
	for time.Since(start).Seconds() < minSeconds {
		push(s, 1)
		n++
	}
	return float64(n) / time.Since(start).Seconds()
}

func rss() int64 {
	data, err := os.ReadFile("/proc/self/statm")
	if err != nil {
		fail("statm: %v", err)
	}
	pages, _ := strconv.ParseInt(strings.Fields(string(data))[1], 10, 64)
	return pages * int64(os.Getpagesize())
}

func idle(proto string, streams int) float64 {
	held := make(chan net.Conn, streams)
	s := pair(proto, func(st net.Conn) {
		one := make([]byte, 1)
		io.ReadFull(st, one)
		held <- st
	})
	runtime.GC()
	debug.FreeOSMemory()
	before := rss()
	var open []net.Conn
	for i := 0; i < streams; i++ {
		st, err := s.open()
		if err != nil {
			fail("open: %v", err)
		}
		st.Write([]byte{1})
		open = append(open, st)
	}
	for i := 0; i < streams; i++ {
		<-held
	}
	runtime.GC()
	debug.FreeOSMemory()
	after := rss()
	runtime.KeepAlive(open)
	return float64(after-before) / float64(streams)
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: gopair throughput|open|idle smux|yamux [streams]")
	}
	proto := os.Args[2]
	streams := 1
	if len(os.Args) > 3 {
		streams, _ = strconv.Atoi(os.Args[3])
	}
	switch os.Args[1] {
	case "throughput":
		fmt.Printf("go/%s/%d %.0f\n", proto, streams, throughput(proto, streams))
	case "open":
		fmt.Printf("go/%s/open %.0f\n", proto, opens(proto))
	case "idle":
		fmt.Printf("go/%s/idle %.0f\n", proto, idle(proto, streams))
	default:
		fail("unknown mode %s", os.Args[1])
	}
}
