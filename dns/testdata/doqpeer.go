// A name server for the DNS-over-QUIC and DNS-over-HTTP/3 peer tests, on the
// reference QUIC, HTTP/3 and DNS libraries: DoQ (RFC 9250) on -doq, and
// DoH on -doh over HTTP/3 (UDP) and over HTTP/2 with TLS (TCP, same port).
// Every A question is answered with 192.0.2.99 from a certificate made at
// start. Each DoH request prints its protocol ("doh HTTP/3.0"), each DoQ
// query "doq" (-quiet: nothing). With -forward and -upstream it is instead
// a client: UDP queries on -forward go on one DoQ connection to -upstream.
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/miekg/dns"
)

func certificate() tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		log.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "doq.test"},
		DNSNames:     []string{"doq.test"},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		log.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

func answer(req []byte) ([]byte, error) {
	var m dns.Msg
	if err := m.Unpack(req); err != nil {
		return nil, err
	}
	r := new(dns.Msg)
	r.SetReply(&m)
	if len(m.Question) > 0 && m.Question[0].Qtype == dns.TypeA {
		rr, err := dns.NewRR(m.Question[0].Name + " 60 IN A 192.0.2.99")
		if err != nil {
			return nil, err
		}
		r.Answer = append(r.Answer, rr)
	}
	return r.Pack()
}

func serveDoQStream(s quic.Stream) {
	defer s.Close()
	var n uint16
	if err := binary.Read(s, binary.BigEndian, &n); err != nil {
		return
	}
	buf := make([]byte, n)
	if _, err := io.ReadFull(s, buf); err != nil {
		return
	}
	out, err := answer(buf)
	if err != nil {
		s.CancelWrite(1)
		return
	}
	if !*quiet {
		fmt.Printf("doq\n")
	}
	w := make([]byte, 2+len(out))
	binary.BigEndian.PutUint16(w, uint16(len(out)))
	copy(w[2:], out)
	s.Write(w)
}

func serveDoQ(addr string, cert tls.Certificate) {
	l, err := quic.ListenAddr(addr, &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"doq"}},
		&quic.Config{MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		log.Fatal(err)
	}
	for {
		conn, err := l.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		go func(c quic.Connection) {
			for {
				s, err := c.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go serveDoQStream(s)
			}
		}(conn)
	}
}

func doh(w http.ResponseWriter, r *http.Request) {
	raw, err := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
	if err != nil {
		http.Error(w, "bad dns parameter", http.StatusBadRequest)
		return
	}
	out, err := answer(raw)
	if err != nil {
		http.Error(w, "bad query", http.StatusBadRequest)
		return
	}
	if !*quiet {
		fmt.Printf("doh %s\n", r.Proto)
	}
	w.Header().Set("Content-Type", "application/dns-message")
	w.Write(out)
}

var quiet = flag.Bool("quiet", false, "print nothing per query")

// Answers UDP queries on addr through one DoQ connection to upstream.
func forward(addr, upstream string) {
	pc, err := net.ListenPacket("udp", addr)
	if err != nil {
		log.Fatal(err)
	}
	conn, err := quic.DialAddr(upstream, &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"doq"}},
		&quic.Config{KeepAlivePeriod: 20 * time.Second})
	if err != nil {
		log.Fatal(err)
	}
	buf := make([]byte, 65535)
	for {
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			log.Fatal(err)
		}
		q := append([]byte(nil), buf[:n]...)
		go func(q []byte, from net.Addr) {
			if len(q) < 12 {
				return
			}
			id := binary.BigEndian.Uint16(q)
			binary.BigEndian.PutUint16(q, 0)
			s, err := conn.OpenStreamSync(context.Background())
			if err != nil {
				return
			}
			w := make([]byte, 2+len(q))
			binary.BigEndian.PutUint16(w, uint16(len(q)))
			copy(w[2:], q)
			s.Write(w)
			s.Close()
			var l uint16
			if err := binary.Read(s, binary.BigEndian, &l); err != nil {
				return
			}
			r := make([]byte, l)
			if _, err := io.ReadFull(s, r); err != nil || len(r) < 12 {
				return
			}
			binary.BigEndian.PutUint16(r, id)
			pc.WriteTo(r, from)
		}(q, from)
	}
}

func main() {
	forwardAddr := flag.String("forward", "", "client mode: UDP address to take queries on")
	upstreamAddr := flag.String("upstream", "", "client mode: the DoQ server")
	doqAddr := flag.String("doq", "", "DoQ address")
	dohAddr := flag.String("doh", "", "DoH address (HTTP/3 on UDP, HTTP/2 on TCP)")
	flag.Parse()
	if *forwardAddr != "" {
		forward(*forwardAddr, *upstreamAddr)
		return
	}
	cert := certificate()
	if *doqAddr != "" {
		go serveDoQ(*doqAddr, cert)
	}
	if *dohAddr != "" {
		mux := http.NewServeMux()
		mux.HandleFunc("/dns-query", doh)
		h3 := &http3.Server{Addr: *dohAddr, Handler: mux,
			TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}}}
		go func() { log.Fatal(h3.ListenAndServe()) }()
		h2 := &http.Server{Addr: *dohAddr, Handler: mux,
			TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h2", "http/1.1"}}}
		go func() { log.Fatal(h2.ListenAndServeTLS("", "")) }()
	}
	os.Stdout.Sync()
	select {}
}
